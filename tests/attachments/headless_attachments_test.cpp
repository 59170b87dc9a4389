// The attachment commands through `tallowmere --headless`: a staging and
// resolution round trip, the simulated file dialog, and every code of the
// attachment error as the UI receives it.
#include <gtest/gtest.h>

#include <fstream>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_attachments.h"
#include "support/routes_auth.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Talks to a running session through commands and JSON answers, so it checks names, nulls and key
// order as the UI gets them. The session is declared last and is therefore destroyed first, before
// the service and folder it uses.
class HeadlessAttachments : public ::testing::Test {
 protected:
  // The order matters: the service must be running before its addresses are known, and the
  // endpoints file must exist before the session starts with it on the command line.
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true, .journal_body_limit = 4096}).has_value());
    OpenIdProvider::install(svc, {.client_id = "client-1"});
    svc.on("GET", "/instance/me", Reply::json(200, {{"status", "running"}, {"customerId", "c-1"}}));
    files.install(svc);
    auto endpoints = endpoints_for(svc);
    // Has to match the client id given to the sign-in provider above.
    endpoints.config.oauth_client_id = "client-1";
    ASSERT_TRUE(write_endpoints_file(endpoints, dir / "endpoints.json").has_value());
    session = std::make_unique<HeadlessSession>(std::vector<std::string>{"--endpoints", (dir / "endpoints.json").string()});
  }

  void sign_in() {
    auto user = sign_in_through_driver(*session, svc);
    ASSERT_TRUE(user.has_value()) << user.error();
  }

  // Returns the error as compact JSON. A successful answer records a failure and gives an empty
  // string, so the caller can still compare and go on.
  static std::string err(const OrderedJson& answer) {
    EXPECT_TRUE(answer.contains("err")) << json::dump(answer);
    return answer.contains("err") ? json::dump(answer["err"]) : std::string();
  }

  TempDir dir;
  FakeService svc;
  FakeFileStore files;
  std::unique_ptr<HeadlessSession> session;
};

TEST_F(HeadlessAttachments, EveryErrorCodeAsTheUiSeesIt) {
  // Before signing in.
  EXPECT_EQ(err(session->call("stage_attachment_bytes", OrderedJson{{"base64", "aGk="}, {"mime", "text/plain"}})),
            R"({"code":"notSignedIn","httpStatus":null,"message":null})");
  sign_in();

  const auto big = dir / "big.bin";
  { std::ofstream(big) << ""; }
  // 100 x 1024 x 1024 + 1 bytes, one over the limit. Resizing gives the file that length without
  // the test writing the content.
  std::filesystem::resize_file(big, 104857601);
  struct Case {
    std::string command;
    OrderedJson args;
    // Runs just before the command, to queue a service reply or tell the simulated dialog to fail.
    std::function<void()> script;
    std::string error;
  };
  // Several cases also fix the order of checks. setup.exe is never created, yet the answer is
  // unsupportedType, so the extension is judged before the file is read; gone.txt has an allowed
  // extension and gets as far as the read error. "application/X-MSI" shows that blocked types
  // match whatever their case. "aGk" is "aGk=" without its padding, and the blank payload counts
  // as empty rather than as bad base64.
  const std::vector<Case> cases = {
      {"stage_attachment_bytes", {{"base64", " \n "}, {"mime", "text/plain"}}, {},
       R"({"code":"decode","httpStatus":null,"message":"empty attachment payload"})"},
      {"persist_assistant_attachment", {{"base64", "aGk"}, {"mime", "text/plain"}}, {},
       R"({"code":"decode","httpStatus":null,"message":"bad base64: Invalid padding"})"},
      {"stage_attachment_bytes", {{"base64", "aGk="}, {"mime", "application/X-MSI"}}, {},
       R"({"code":"unsupportedType","httpStatus":null,"message":null})"},
      {"stage_attachment_path", {{"path", (dir / "setup.exe").string()}}, {},
       R"({"code":"unsupportedType","httpStatus":null,"message":null})"},
      {"stage_attachment_path", {{"path", big.string()}}, {}, R"({"code":"tooLarge","httpStatus":null,"message":null})"},
      {"stage_attachment_path", {{"path", (dir / "gone.txt").string()}}, {},
       R"({"code":"uploadFailed","httpStatus":null,"message":"read failed: No such file or directory"})"},
      {"stage_attachment_bytes", {{"base64", "aGk="}, {"mime", "text/plain"}},
       [this] { svc.enqueue("PUT", "/objects/{id}", Reply::text(403, "denied")); },
       R"({"code":"uploadFailed","httpStatus":403,"message":null})"},
      {"stage_attachment_bytes", {{"base64", "aGk="}, {"mime", "text/plain"}},
       [this] { svc.enqueue("POST", "/chat/files/upload-url", Reply::json(200, {{"upload_url", "x"}})); },
       R"({"code":"decode","httpStatus":null,"message":"missing field `file_id`"})"},
      {"stage_attachment_bytes", {{"base64", "aGk="}, {"mime", "text/plain"}},
       [this] { svc.enqueue("POST", "/chat/files/{id}/finalize", Reply::empty(204)); },
       R"({"code":"finalizeFailed","httpStatus":null,"message":null})"},
      {"resolve_attachment", {{"fileId", ".."}}, {}, R"({"code":"downloadFailed","httpStatus":null,"message":null})"},
      {"resolve_attachment", {{"fileId", "local-00000000-0000-4000-8000-000000000000"}}, {},
       R"({"code":"downloadFailed","httpStatus":0,"message":null})"},
      {"resolve_attachment", {{"fileId", "nobody-knows"}}, {},
       R"({"code":"downloadFailed","httpStatus":404,"message":null})"},
      {"pick_attachment", OrderedJson::object(), [this] { session->send(R"({"sim":"file_picker","fail":true})"); },
       R"({"code":"uploadFailed","httpStatus":null,"message":null})"},
  };
  for (const auto& c : cases) {
    // Nothing is reset between cases, so each queued reply must be used up by its own command, or
    // it would spoil a later one.
    if (c.script) c.script();
    EXPECT_EQ(err(session->call(c.command, c.args)), c.error) << c.command << " " << json::dump(c.args);
  }
  // Zero shows that the session survived all these errors and ended normally.
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessAttachments, StageFromTheDialogThenResolve) {
  sign_in();
  std::ofstream(dir / "Notes.md") << "# notes";
  // A null path stands for a cancelled dialog, which is a success with null and not an error. The
  // answer is sent ahead of the command, so it is ready when the dialog opens.
  session->send(R"({"sim":"file_picker","path":null})");
  EXPECT_EQ(session->call("pick_attachment")["ok"], OrderedJson(nullptr));
  session->send_json(OrderedJson{{"sim", "file_picker"}, {"path", (dir / "Notes.md").string()}});
  OrderedJson staged = session->call("pick_attachment");
  ASSERT_TRUE(staged.contains("ok")) << json::dump(staged);
  // The first id, so the cancelled dialog before it staged nothing.
  EXPECT_EQ(staged["ok"]["id"], "file-1");
  EXPECT_EQ(staged["ok"]["mimeType"], "text/markdown");
  EXPECT_EQ(staged["ok"]["filename"], "Notes.md");
  EXPECT_EQ(files.object("file-1")->bytes, "# notes");
  std::size_t dialogs = 0;
  // The comparison adds 0 or 1 for each line, and lines without a "sim" key count as 0. Two are
  // expected, as the cancelled dialog is reported as well.
  for (const auto& line : session->seen()) dialogs += line.value("sim", "") == "file_picker";
  EXPECT_EQ(dialogs, 2u);

  OrderedJson resolved = session->call("resolve_attachment", OrderedJson{{"fileId", "file-1"}});
  // "# notes" is 7 bytes. The assetUrl is null because the type is not an image.
  EXPECT_EQ(json::dump(resolved["ok"]), R"({"mimeType":"text/markdown","sizeBytes":7,"filename":"Notes.md","assetUrl":null})");
  // Saves the bytes under an id the program makes up. "aGk=" decodes to 2 bytes, and since the
  // type is image/png the resolve below returns the same base64 inside a data URL.
  OrderedJson kept = session->call("persist_assistant_attachment", OrderedJson{{"base64", "aGk="}, {"mime", "image/png"}});
  ASSERT_TRUE(kept["ok"].is_string());
  resolved = session->call("resolve_attachment", OrderedJson{{"fileId", kept["ok"]}});
  EXPECT_EQ(json::dump(resolved["ok"]), R"({"mimeType":"image/png","sizeBytes":2,"filename":null,"assetUrl":"data:image/png;base64,aGk="})");
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessAttachments, LinksRoutingAndDriveThroughTheCommands) {
  sign_in();
  svc.on("GET", "/page", Reply::text(200, R"(<meta property="og:title" content="Hello"><meta name="description"
      content="A page"><meta property="og:image" content="/i.png">)", "text/html"));
  // The image path in the page is relative, so it is completed with the page's own address. The
  // description comes from the plain meta tag, as the page has no og:description.
  EXPECT_EQ(json::dump(session->call("fetch_link_preview", OrderedJson{{"url", svc.base_url() + "/page"}})["ok"]),
            R"({"title":"Hello","description":"A page","imageUrl":")" + svc.base_url() + R"(/i.png"})");
  // An unsupported scheme gives a preview with null fields, not an error, so the caller needs no
  // separate failure path.
  EXPECT_EQ(json::dump(session->call("fetch_link_preview", OrderedJson{{"url", "ftp://example.com/"}})["ok"]),
            R"({"title":null,"description":null,"imageUrl":null})");

  // The confidence is sent as the integer 1 and comes out as 1.0, because it is handled as a
  // floating-point number.
  install_route_project(svc, {{"suggested_project_id", "p1"}, {"confidence", 1}, {"reason", "matches"}});
  OrderedJson routed = session->call("route_project", OrderedJson{{"transcript", "t"}, {"currentThreadId", "c"},
                                                                  {"projects", nullptr}});
  EXPECT_EQ(json::dump(routed["ok"]), R"({"suggestedProjectId":"p1","confidence":1.0,"reason":"matches"})");
  auto sent = svc.requests("POST", "/v1/route-project");
  ASSERT_EQ(sent.size(), 1u);
  // Names change from camelCase to snake_case on the way to the service, and a null project list
  // is sent as null instead of being left out.
  EXPECT_EQ(sent[0].body, R"({"current_thread_id":"c","projects":null,"transcript":"t"})");

  // The path looks like a Drive file but the host is the fake service, so the URL rule refuses it.
  // The error is a plain string here, unlike the objects of the attachment commands.
  OrderedJson drive = session->call("drive_download_chip", OrderedJson{{"fileId", "f"}, {"mode", "m"},
                                                                       {"url", svc.base_url() + "/drive/v3/files/f"},
                                                                       {"mime", "text/plain"}, {"filename", "f.txt"}});
  EXPECT_EQ(drive["err"], "refusing to fetch a non-Drive URL");

  // Staging bytes without a file name sends and answers null for it.
  OrderedJson staged = session->call("stage_attachment_bytes", OrderedJson{{"base64", "aGk="}, {"mime", "Text/Plain"}});
  ASSERT_TRUE(staged.contains("ok")) << json::dump(staged);
  EXPECT_EQ(staged["ok"]["filename"], nullptr);
  EXPECT_EQ(staged["ok"]["mimeType"], "Text/Plain");
  // The last upload request is the one just made. A missing name is null both in the request and
  // in the answer, and isn't turned into an empty string.
  EXPECT_EQ(svc.requests("POST", "/chat/files/upload-url").back().json()["filename"], nullptr);
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
