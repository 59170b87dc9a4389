// Updates signed by the minisign tool itself (a real peer), served by the
// fake service's release host over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/update.h"
#include "backend/mod.h"
#include "ipc/events.h"
#include "platform/process.h"
#include "platform/sim/process_sim.h"
#include "platform/single_instance.h"
#include "shell/headless/headless_shell.h"
#include "support/fake_service.h"
#include "support/release_signing.h"
#include "support/routes_releases.h"
#include "support/temp_dir.h"
#include "update/minisign.h"
#include "update/updater.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace tallowmere::update {
namespace {

namespace stdfs = std::filesystem;
using test::SigningKey;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string and no
// error, so the caller's comparison with the expected content is what fails.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Flips one bit of the byte at `index` of the base64 line `line` (0-based)
// of a minisign text, keeping it valid base64.
std::string flip_in_line(std::string text, int line, std::size_t index) {
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start);
  // The bit is flipped in the decoded bytes and the line is encoded again, so a refusal has to
  // come from the content and not from broken base64. `index` counts decoded bytes and must lie
  // below their number.
  auto bytes = base64_decode(text.substr(start, end - start)).value();
  bytes[index] ^= 0x01;
  return text.substr(0, start) + base64_encode(bytes) + text.substr(end);
}

// The parameter is the legacy flag: true signs the payload itself, false a hash of it. temp_ has
// to stand before key_, since members are initialised in the order of declaration and key_ needs
// its path.
class MinisignTest : public ::testing::TestWithParam<bool> {
 protected:
  test::TempDir temp_;
  SigningKey key_{temp_.path()};
};

// The untouched signature has to pass first, in three spellings of the key. Only then do the
// refusals further down show that the one change made in each row is the cause.
TEST_P(MinisignTest, ASignatureOfTheToolVerifiesAndAnyChangedByteIsRefused) {
  ASSERT_TRUE(key_.ok());
  const bool legacy = GetParam();
  const std::string payload = "#!/bin/sh\necho new build\n";
  const std::string signature = key_.sign(payload, "version:0.2.0", legacy);
  ASSERT_FALSE(signature.empty());
  auto parsed = parse_minisign_signature(signature);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->prehashed, !legacy);
  EXPECT_EQ(parsed->trusted_comment, "version:0.2.0");

  EXPECT_TRUE(verify_minisign(key_.public_key(), signature, payload).has_value());
  // The configured key may also be the bare base64 line or the whole file in base64.
  const std::string pub = key_.public_key();
  // Cuts out what lies between the first and the second newline of the key file, which is the key
  // itself; the line before it is a comment.
  const std::string line = pub.substr(pub.find('\n') + 1, pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1);
  EXPECT_TRUE(verify_minisign(line, signature, payload).has_value());
  // Here the signature is wrapped in base64 as a whole too, on top of the base64 lines it already
  // holds.
  EXPECT_TRUE(verify_minisign(base64_encode(pub), base64_encode(signature), payload).has_value());

  std::string changed_payload = payload;
  // Turns the 'b' of "/bin" into 'B' (0x62 to 0x42), so the payload keeps its length and differs
  // in one bit.
  changed_payload[3] ^= 0x20;
  struct Refused {
    const char* name;
    std::string signature;
    std::string payload;
  };
  std::string other_comment = signature;
  // 13 is the length of "version:0.2.0", so only the last digit changes. Payload and payload
  // signature still match in this row; the global signature, which covers the trusted comment, is
  // what has to catch it.
  other_comment.replace(other_comment.find("version:0.2.0"), 13, "version:0.2.1");
  const std::vector<Refused> refused = {
      {"payload byte", signature, changed_payload},
      {"signature byte", flip_in_line(signature, 1, 20), payload},
      {"key id byte", flip_in_line(signature, 1, 3), payload},
      {"global signature byte", flip_in_line(signature, 3, 5), payload},
      {"trusted comment", other_comment, payload},
      {"truncated", signature.substr(0, signature.size() / 2), payload},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(verify_minisign(key_.public_key(), r.signature, r.payload).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, MinisignTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Legacy" : "Prehashed"; });

// Being configured is a question of form only. "RWQabc" is far too short for a real key and still
// passes, and a placeholder in the endpoint doesn't matter, while a placeholder or blank key does.
TEST(UpdaterSettingsTest, ConfiguredOnlyWithEndpointsAndARealKey) {
  struct Case {
    std::string endpoints;
    std::string key;
    bool configured;
  };
  const std::vector<Case> cases = {
      {"https://releases.example/latest.json", "RWQabc", true},
      {"https://REPLACE_ME/latest.json", "RWQabc", true},
      {"https://releases.example/latest.json", "REPLACE_WITH_KEY", false},
      {"https://releases.example/latest.json", "  ", false},
      {"", "RWQabc", false},
      {" , ,", "RWQabc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater_configured(updater_settings(c.endpoints, c.key)), c.configured) << c.endpoints << " / " << c.key;
  }
  // The list is split at the commas, each part is trimmed and empty parts are dropped, which is
  // why " , ," above counts as having no endpoint.
  EXPECT_EQ(updater_settings(" a , b ", "k").endpoints, (std::vector<std::string>{"a", "b"}));
}

TEST(UpdaterSettingsTest, TheConfigurationSectionIsTrimmedAndBlanksCountAsAbsent) {
  config::AppConfig config;
  config.updater.endpoints = {" https://releases.example/latest.json ", "   ", ""};
  config.updater.pubkey = " RWQabc\n";
  auto settings = app::updater_config_values(config);
  EXPECT_EQ(settings.endpoints, std::vector<std::string>{"https://releases.example/latest.json"});
  EXPECT_EQ(settings.pubkey, std::optional<std::string>("RWQabc"));
  EXPECT_TRUE(updater_configured(settings));

  config.updater.endpoints = {" ", ""};
  config.updater.pubkey = " \t ";
  settings = app::updater_config_values(config);
  EXPECT_TRUE(settings.endpoints.empty());
  // A blank key becomes nullopt and not an empty string, so has_value() alone tells whether a key
  // was given.
  EXPECT_FALSE(settings.pubkey.has_value());
  EXPECT_FALSE(updater_configured(settings));
}

// Runs the updater against a local HTTP service and a program file in a temporary directory.
// publish() signs and serves a release, options() points the updater at it, and the shell's
// broadcasts land in the same list as the steps that tests trace from their hooks, so one
// comparison checks the order of both. The order of the members matters: temp_ comes before key_
// and program_, which use its path, and args_ before process_, which is built from it.
class UpdateTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok());
    ASSERT_TRUE(svc_.start().has_value());
    host_.install(svc_);
    http_ = backend::HttpClient::create(backend::backend_http_settings()).value();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // old program is complete on disk before a test starts.
    std::ofstream(program_, std::ios::binary) << k_old;
    shell_.set_broadcast_observer([this](const shell::HeadlessShell::Broadcast& b) { trace(b.event + " " + b.payload_json); });
    // Never the real one here: it would end the test program.
    platform::set_process_control(process_);
  }
  // The process control is set for the whole test program, so the simulated one has to be taken
  // out again when the test ends.
  void TearDown() override { platform::set_process_control(nullptr); }

  // mutex_ guards events_ wherever it is touched; tests that empty the list between cases take it
  // as well.
  void trace(std::string step) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(step));
  }

  // Publishes `bytes` as version `version`, signed with a trusted comment
  // naming `signed_version`.
  void publish(std::string_view version, const std::string& bytes, std::string_view signed_version, bool legacy,
               std::optional<std::string> served_bytes = std::nullopt) {
    // The signature covers `bytes` and names `signed_version`, whatever the manifest claims and
    // the host serves. A test forges a release by letting `version` or `served_bytes` differ from
    // them. The ASSERT below leaves only this helper, so the calling test runs on after a failed
    // signing.
    const std::string signature = key_.sign(bytes, fmt::format("timestamp:1\tversion:{}", signed_version), legacy);
    ASSERT_FALSE(signature.empty());
    host_.add_package("tallowmere.AppImage", served_bytes.value_or(bytes));
    host_.set_manifest({{"version", version},
                        {"notes", "fixes"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", svc_.base_url() + "/releases/tallowmere.AppImage"}, {"signature", signature}}}}}});
  }

  Updater::Options options(std::string key = "") {
    Updater::Options o;
    // An empty `key` stands for the fixture's own key, so a blank key can't be tested through this
    // parameter.
    o.settings = updater_settings(svc_.base_url() + "/latest.json", key.empty() ? key_.public_key() : key);
    // Published versions are measured against this one: 0.2.0 is newer, 0.1.9 is older.
    o.current_version = "0.1.89";
    o.http = http_;
    o.install_path = program_;
    return o;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  static constexpr std::string_view k_old = "old build";
  test::TempDir temp_;
  SigningKey key_{temp_.path()};
  test::FakeService svc_;
  test::ReleaseHost host_;
  std::shared_ptr<backend::HttpClient> http_;
  stdfs::path program_ = temp_.path() / "Tallowmere.AppImage";
  shell::HeadlessShell shell_;
  // The last argument contains a space and must reach the new program as one element, neither
  // split nor quoted.
  const std::vector<std::string> args_ = {"/opt/Tallowmere.AppImage", "tallowmere://open", "--flag=a b"};
  std::shared_ptr<platform::sim::SimProcessControl> process_ = std::make_shared<platform::sim::SimProcessControl>(args_);
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(UpdateTaskTest, ASignedNewerBuildIsInstalledAndAnnouncedInOrder) {
  // Both turns work on the same file, and options() still reports 0.1.89 in the second, so 0.2.0
  // is installed over the first build. The two texts differ so that the second comparison can't
  // pass on what the first turn left behind.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string build = legacy ? "new build (legacy signature)" : "new build";
    publish("0.2.0", build, "0.2.0", legacy);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    app::update_check_task(shell_, options());
    EXPECT_EQ(events(), (std::vector<std::string>{"tallowmere://update-available \"0.2.0\"",
                                                  "tallowmere://update-ready \"0.2.0\""}));
    EXPECT_EQ(slurp(program_), build);
    EXPECT_FALSE(stdfs::exists(program_.string() + ".new"));
    // SetUp creates the file through an ofstream, which sets no execute bit, so the bit found here
    // must come from the install.
    EXPECT_TRUE((stdfs::status(program_).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none);
  }
}

TEST_F(UpdateTaskTest, AnInstalledUpdateCleansUpThenStartsTheNewProgramAndExits) {
  // The instance lock of the running program, released by the shell's
  // clean-up; the new program must be able to take it when it starts.
  const stdfs::path run_dir = temp_.path() / "run";
  stdfs::create_directories(run_dir);
  // Replaces the mode outright, giving 0700 whatever the umask of the test run is.
  stdfs::permissions(run_dir, stdfs::perms::owner_all);
  const platform::Launch self{args_, "/"};
  auto held = platform::SingleInstance::acquire(run_dir, "ai.tallowmere.app", self);
  ASSERT_TRUE(held.has_value()) << held.error();
  // Moves the lock out of `held`, which keeps only a null pointer. `instance` is then the sole
  // owner, and its reset() in the clean-up really frees the lock.
  auto instance = std::get<std::unique_ptr<platform::SingleInstance>>(std::move(*held));
  shell_.set_clean_up_before_exit([&] {
    trace("clean-up");
    instance.reset();
  });
  bool lock_free_at_start = false;
  std::string program_at_start;
  process_->on_start([&](const platform::sim::SimProcessControl::Started&) {
    trace("start");
    // Stands in for the new program taking the lock, with at most 200 ms to get it. If the
    // clean-up ran after the start, `instance` would still hold the lock and this would fail. The
    // lock taken here is freed when the callback returns.
    auto taken = platform::SingleInstance::acquire(run_dir, "ai.tallowmere.app", self, std::chrono::milliseconds(200));
    lock_free_at_start = taken && std::holds_alternative<std::unique_ptr<platform::SingleInstance>>(*taken);
    program_at_start = slurp(program_);
  });
  publish("0.2.0", "new build", "0.2.0", false);

  app::update_check_task(shell_, options());

  // A simulated exit returns, so the task goes on as after an install that
  // returned: the ready event comes last.
  EXPECT_EQ(events(), (std::vector<std::string>{"tallowmere://update-available \"0.2.0\"", "clean-up", "start",
                                                "tallowmere://update-ready \"0.2.0\""}));
  EXPECT_TRUE(lock_free_at_start);
  EXPECT_EQ(program_at_start, "new build");
  // The program started is the install path and not args_[0], which names another file, while the
  // arguments are handed on in full with args_[0] among them.
  EXPECT_EQ(process_->started(), (std::vector<platform::sim::SimProcessControl::Started>{{program_, args_}}));
  EXPECT_EQ(process_->exits(), std::vector<int>{0});
}

TEST_F(UpdateTaskTest, AProgramThatCannotBeStartedIsReportedAsAnUpdateError) {
  shell_.set_clean_up_before_exit([&] { trace("clean-up"); });
  // The failure comes after the install and the clean-up, so the test sees a state in between: the
  // new file is in place, but the old process must not exit, because nothing has taken over.
  process_->fail_start(platform::PlatformError::os("start: Exec format error"));
  publish("0.2.0", "new build", "0.2.0", false);

  app::update_check_task(shell_, options());

  EXPECT_EQ(events(), (std::vector<std::string>{"tallowmere://update-available \"0.2.0\"", "clean-up",
                                                "tallowmere://update-error \"0.2.0\""}));
  EXPECT_TRUE(process_->exits().empty());
  // The verified program is in place: the next start runs it.
  EXPECT_EQ(slurp(program_), "new build");
}

TEST_F(UpdateTaskTest, ATamperedReleaseInstallsNothingAndReportsTheError) {
  struct Case {
    const char* name;
    std::string manifest_version;
    std::string signed_version;
    std::optional<std::string> served;
  };
  // The first row serves 'j' for 'i', with the same length, under a signature for the right bytes.
  // In the second, bytes and signature match, and only the version in the trusted comment (0.2.0)
  // contradicts the manifest (0.2.1).
  const std::vector<Case> cases = {
      {"payload byte changed", "0.2.0", "0.2.0", std::string("new bujld")},
      {"version changed", "0.2.1", "0.2.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.manifest_version, "new build", c.signed_version, false, c.served);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    app::update_check_task(shell_, options());
    // The check reads just the manifest, so the version is announced before the package is fetched
    // and refused. Both events carry the manifest's version, even where the signature names
    // another.
    EXPECT_EQ(events(), (std::vector<std::string>{fmt::format("tallowmere://update-available \"{}\"", c.manifest_version),
                                                  fmt::format("tallowmere://update-error \"{}\"", c.manifest_version)}));
    EXPECT_EQ(slurp(program_), k_old);
    EXPECT_FALSE(stdfs::exists(program_.string() + ".new"));
  }
  // Nothing was handed over: the program goes on running.
  EXPECT_TRUE(process_->started().empty());
  EXPECT_TRUE(process_->exits().empty());
}

TEST_F(UpdateTaskTest, AChangedSignatureByteInstallsNothing) {
  publish("0.2.0", "new build", "0.2.0", false);
  auto updater = Updater::build(options()).value();
  // Two layers: the outer value() is the outcome of the request, the optional inside says whether
  // a newer version exists.
  auto found = updater.check().value();
  ASSERT_TRUE(found.has_value());
  AvailableUpdate tampered = *found;
  tampered.signature = flip_in_line(tampered.signature, 1, 30);
  EXPECT_FALSE(updater.download(tampered).has_value());
  // install() is handed the right bytes and must still refuse, so it verifies by itself and
  // doesn't rely on download() having done so.
  EXPECT_FALSE(updater.install(tampered, "new build").has_value());
  EXPECT_EQ(slurp(program_), k_old);
  // A signature by another key is refused too.
  stdfs::create_directories(temp_.path() / "other");
  // The second key gets a directory of its own, because key_ was made in temp_.path().
  SigningKey second(temp_.path() / "other");
  ASSERT_TRUE(second.ok());
  // Bytes and version are right in this copy; what differs is the key that signed them.
  AvailableUpdate foreign = *found;
  foreign.signature = second.sign("new build", "version:0.2.0", false);
  EXPECT_FALSE(updater.install(foreign, "new build").has_value());
  EXPECT_EQ(slurp(program_), k_old);
}

TEST_F(UpdateTaskTest, NoNewerVersionMeansNoEventsAndNoDownload) {
  // Equal, older and pre-release. 0.1.9 sorts after 0.1.89 as text but is older as a number (9 <
  // 89), and 0.1.89-rc.1 comes before 0.1.89 itself.
  for (const char* version : {"0.1.89", "0.1.9", "0.1.89-rc.1"}) {
    publish(version, "same build", version, false);
    app::update_check_task(shell_, options());
  }
  // The events aren't cleared between the turns, so this covers all three versions at once.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(svc_.requests("GET", "/releases/tallowmere.AppImage").empty());
  EXPECT_EQ(slurp(program_), k_old);
}

TEST_F(UpdateTaskTest, TheManualCheckReportsButNeverDownloads) {
  struct Case {
    const char* name;
    std::optional<std::string> version;  // none: the manifest is missing (404)
    // Empty means the fixture's own key, as in options().
    std::string key;
    std::vector<std::string> events;
    bool rejected;
  };
  // A missing configuration is an answer, not a failure: it is reported and the call succeeds.
  // "not a key" passes as configured but can't be used, so the call fails before any event is
  // sent. A failing service does both, sending the "error" result and returning an error.
  const std::vector<Case> cases = {
      {"not configured", "0.2.0", "REPLACE_ME", {"tallowmere://update-check-result \"not-configured\""}, false},
      {"up to date", "0.1.89", "", {"tallowmere://update-check-result \"up-to-date\""}, false},
      {"available",
       "0.2.0",
       "",
       {"tallowmere://update-available \"0.2.0\"", "tallowmere://update-check-result \"available\""},
       false},
      {"service fails", std::nullopt, "", {"tallowmere://update-check-result \"error\""}, true},
      {"unreadable key", "0.2.0", "not a key", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.version) {
      publish(*c.version, "new build", *c.version, false);
    } else {
      // Takes away the manifest that the case before published, which would otherwise still be
      // served.
      host_.set_manifest(nullptr);
    }
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    auto checked = app::manual_update_check(shell_, options(c.key));
    EXPECT_EQ(!checked.has_value(), c.rejected);
    EXPECT_EQ(events(), c.events);
  }
  // The service's record spans all the cases, so even the "available" one must not have asked for
  // the package.
  EXPECT_TRUE(svc_.requests("GET", "/releases/tallowmere.AppImage").empty());
  EXPECT_EQ(slurp(program_), k_old);
}

TEST_F(UpdateTaskTest, AnOversizedManifestIsRefusedWhileALargePackageStillArrivesWhole) {
  // The package is larger than any manifest may be: only the manifest is
  // capped.
  const std::string package(3u << 20, 'p');
  struct Case {
    const char* name;
    std::size_t notes;
    bool accepted;
  };
  // The cap is 1 MiB (1048576 bytes) for the whole manifest, not for the notes. The middle row
  // leaves 4096 bytes for the other fields and the signature; the last has 2 MiB of notes alone.
  const std::vector<Case> cases = {
      {"small", 16, true},
      {"just under the cap", (1u << 20) - 4096, true},
      {"over the cap", 2u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the package it serves; its manifest is replaced at once by the one below, whose
    // notes have the length under test.
    publish("0.2.0", package, "0.2.0", false);
    host_.set_manifest({{"version", "0.2.0"},
                        {"notes", std::string(c.notes, 'n')},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", svc_.base_url() + "/releases/tallowmere.AppImage"},
                            {"signature", key_.sign(package, "timestamp:1\tversion:0.2.0", false)}}}}}});
    auto updater = Updater::build(options());
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto checked = updater->check();
    ASSERT_EQ(checked.has_value(), c.accepted) << (checked ? "" : checked.error());
    if (!c.accepted) {
      // The refusal comes from check() itself, so an oversized manifest never gets as far as a
      // download.
      EXPECT_NE(checked.error().find("larger than 1048576 bytes"), std::string::npos) << checked.error();
      continue;
    }
    ASSERT_TRUE(checked->has_value());
    auto downloaded = updater->download(**checked);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
    EXPECT_EQ(downloaded->size(), package.size());
  }
}

}  // namespace
}  // namespace tallowmere::update
