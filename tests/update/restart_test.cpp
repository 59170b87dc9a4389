// The real program, installed into a temporary folder and run headless,
// finds a release signed by the minisign tool on the fake release host,
// installs it and hands over to it; the tray's check goes through the
// dispatcher with the same settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/release_signing.h"
#include "support/routes_releases.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::test {
namespace {

namespace stdfs = std::filesystem;
using json::OrderedJson;

constexpr std::string_view k_package = "tallowmere-9.9.9";

std::string read_or_empty(const stdfs::path& path) {
  auto text = fs::read_file(path);
  return text ? *text : std::string();
}

ino_t inode_of(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(temp_ / "keys");
    ASSERT_TRUE(key_.ok());
    ASSERT_TRUE(svc_.start().has_value());
    host_.install(svc_);

    // The program as an installed copy, so that an update replaces the
    // copy and never the build's own file. A hard link is enough: the
    // install renames a new file over the name.
    stdfs::create_directories(program_.parent_path());
    std::error_code ec;
    stdfs::create_hard_link(program_path(), program_, ec);
    if (ec) stdfs::copy_file(program_path(), program_);
    const stdfs::path runtime = program_path().parent_path() / "libonnxruntime.so.1";
    if (stdfs::exists(runtime)) stdfs::create_symlink(runtime, program_.parent_path() / "libonnxruntime.so.1");
  }

  // Publishes `bytes` as version `version`, signed for that version; the
  // host serves `served` instead when given.
  void publish(std::string_view version, const std::string& bytes, std::optional<std::string> served = std::nullopt) {
    const std::string signature = key_.sign(bytes, fmt::format("timestamp:1\tversion:{}", version), false);
    ASSERT_FALSE(signature.empty());
    host_.add_package(std::string(k_package), served.value_or(bytes));
    host_.set_manifest(manifest(version, signature));
  }
  nlohmann::json manifest(std::string_view version, std::string_view signature) const {
    return {{"version", version},
            {"platforms",
             {{"linux-x86_64", {{"url", fmt::format("{}/releases/{}", svc_.base_url(), k_package)}, {"signature", signature}}}}}};
  }

  // The endpoints file of the fake service with the release host and key.
  stdfs::path endpoints_file(std::string pubkey) {
    auto endpoints = endpoints_for(svc_);
    endpoints.updater_endpoints = std::vector<std::string>{svc_.base_url() + "/latest.json"};
    endpoints.updater_pubkey = std::move(pubkey);
    const stdfs::path file = temp_ / fmt::format("endpoints-{}.json", files_++);
    EXPECT_TRUE(write_endpoints_file(endpoints, file).has_value());
    return file;
  }

  TempDir temp_;
  SigningKey key_{temp_ / "keys"};
  FakeService svc_;
  ReleaseHost host_;
  stdfs::path program_ = temp_ / "opt" / "tallowmere";
  int files_ = 0;
};

TEST_F(RestartTest, AnInstalledUpdateRestartsAsTheNewProgramWithTheSameArguments) {
  const std::string probe = read_or_empty(TALLOWMERE_UPDATE_PROBE);
  ASSERT_FALSE(probe.empty());
  publish("9.9.9", probe);
  const stdfs::path endpoints = endpoints_file(key_.public_key());

  HeadlessSession session({"--endpoints", endpoints.string()}, {}, program_);
  // The old program announces the update, then the new one says it runs.
  std::vector<OrderedJson> lines;
  OrderedJson started;
  while (started.is_null()) {
    OrderedJson line = session.next();
    ASSERT_FALSE(line.is_null());
    if (line.contains("probe")) {
      started = line;
    } else if (line.contains("event") && line["event"].get<std::string>().starts_with("tallowmere://update")) {
      lines.push_back(line);
    }
  }
  EXPECT_EQ(session.wait_exit(), 0) << session.stderr_text();

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "tallowmere://update-available");
  EXPECT_EQ(lines[0]["payload"], "9.9.9");
  EXPECT_EQ(started["probe"], "started");
  EXPECT_EQ(started["version"], "9.9.9");
  EXPECT_EQ(started["args"], OrderedJson({program_.string(), "--headless", "--endpoints", endpoints.string()}));
  // Nothing of the old process but the standard streams reaches the new one.
  EXPECT_EQ(started["fds"], OrderedJson::array());
  EXPECT_EQ(read_or_empty(program_), probe);
  EXPECT_FALSE(stdfs::exists(program_.string() + ".new"));

  // The new program reads the input the old one was given.
  session.send("hello after the restart");
  OrderedJson echo = session.next();
  EXPECT_EQ(echo["probe"], "echo");
  EXPECT_EQ(echo["line"], "hello after the restart");
}

TEST_F(RestartTest, ATamperedPackageLeavesTheProgramRunningAndUnchanged) {
  publish("9.9.9", "#!/bin/sh\necho new\n", std::string("#!/bin/sh\necho nEw\n"));
  const ino_t before = inode_of(program_);
  HeadlessSession session({"--endpoints", endpoints_file(key_.public_key()).string()}, {}, program_);

  // The announced update fails (commands keep the output moving while
  // the check runs), and the program still answers afterwards.
  const auto deadline = std::chrono::steady_clock::now() + HeadlessSession::k_deadline;
  while (session.events("tallowmere://update-error").empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(session.call("is_signed_in").is_null());
  }
  EXPECT_TRUE(session.call("is_signed_in").contains("ok"));
  EXPECT_EQ(session.events("tallowmere://update-available"), std::vector<OrderedJson>{"9.9.9"});
  EXPECT_EQ(session.events("tallowmere://update-error"), std::vector<OrderedJson>{"9.9.9"});
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(inode_of(program_), before);
  EXPECT_FALSE(stdfs::exists(program_.string() + ".new"));
}

TEST_F(RestartTest, TheTrayCheckReportsThroughTheDispatcherAndNeverDownloads) {
  // The launch check meets an up-to-date manifest first, so that nothing
  // is installed while the tray is checked.
  svc_.enqueue("GET", "/latest.json", Reply::json(200, manifest("0.1.89", "unused")));
  publish("0.1.89", "same build");
  HeadlessSession session({"--endpoints", endpoints_file(key_.public_key()).string()}, {}, program_);
  ASSERT_TRUE(svc_.wait_for_requests("GET", "/latest.json", 1, HeadlessSession::k_deadline));

  struct Case {
    const char* name;
    std::optional<std::string> version;  // none: the host has no manifest (404)
    std::vector<std::pair<std::string, std::string>> events;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"up to date", "0.1.89", {{"tallowmere://update-check-result", "up-to-date"}}, false},
      {"available",
       "9.9.9",
       {{"tallowmere://update-available", "9.9.9"}, {"tallowmere://update-check-result", "available"}},
       false},
      {"no manifest", std::nullopt, {{"tallowmere://update-check-result", "error"}}, true},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.version) {
      publish(*c.version, "#!/bin/sh\necho new\n");
    } else {
      host_.set_manifest(nullptr);
    }
    OrderedJson answer = session.call("tray_check_updates");
    if (c.rejected) {
      EXPECT_TRUE(answer.contains("err")) << json::dump(answer);
      EXPECT_NE(answer["err"].get<std::string>().find("404"), std::string::npos) << json::dump(answer);
    } else {
      EXPECT_EQ(answer["ok"], nullptr) << json::dump(answer);
    }
    std::vector<std::pair<std::string, std::string>> events;
    for (; seen < session.seen().size(); ++seen) {
      const auto& line = session.seen()[seen];
      if (line.contains("event") && line["event"].get<std::string>().starts_with("tallowmere://update")) {
        events.emplace_back(line["event"], line["payload"]);
      }
    }
    EXPECT_EQ(events, c.events);
  }
  EXPECT_TRUE(svc_.requests("GET", fmt::format("/releases/{}", k_package)).empty());
  EXPECT_EQ(session.finish(), 0);
}

TEST_F(RestartTest, APlaceholderKeyMeansNeitherCheckReachesTheHost) {
  publish("9.9.9", "#!/bin/sh\necho new\n");
  HeadlessSession session({"--endpoints", endpoints_file("REPLACE_WITH_RELEASE_KEY").string()}, {}, program_);
  EXPECT_EQ(session.call("tray_check_updates")["ok"], nullptr);
  EXPECT_EQ(session.events("tallowmere://update-check-result"), std::vector<OrderedJson>{"not-configured"});
  EXPECT_EQ(session.finish(), 0);
  EXPECT_TRUE(svc_.requests("GET", "/latest.json").empty());
}

}  // namespace
}  // namespace tallowmere::test
