// Link previews: the meta-tag scan, the title fallback, entity decoding,
// image resolution, and the fetch's limits (schemes, statuses, time, size).
#include <gtest/gtest.h>

#include <future>

#include "attachments_fixture.h"
#include "backend/attachments_link_preview.h"

namespace tallowmere::test {
namespace {

using namespace std::chrono_literals;
using backend::LinkPreview;

// The page every row is scanned as. Its folder and query both matter to the image rows:
// "../i/y.png" climbs from /a/b/ to /a/i/y.png, "?y=2" replaces the query, and "#top" keeps
// "?x=1".
constexpr const char* k_page = "https://news.example/a/b/story.html?x=1";

// Calls the scan directly with markup and a page URL, so no service or client takes part.
TEST(LinkPreviewScan, Pages) {
  struct Case {
    std::string name;
    std::string html;
    // Filled in the order title, description, image URL. Fields left out of a row, as in the last
    // one, are expected to be absent.
    LinkPreview preview;
  };
  // The entity row fixes the order of decoding: "&amp;lt;" first becomes "&lt;" and then "<",
  // which works only if "&amp;" is replaced before "&lt;". The image rows expect the serialized
  // form of the URL, so default ports go, hosts become lower case or punycode, and other
  // characters become percent-encoded UTF-8 bytes. An image that cannot be resolved costs only the
  // image; title and description stay.
  const std::vector<Case> cases = {
      {"open graph", R"(<meta property="og:title" content="T"><meta property="og:description" content="D">
                        <meta property="og:image" content="https://cdn.example/i.png">)",
       {"T", "D", "https://cdn.example/i.png"}},
      {"twitter before og wins", R"(<meta name="twitter:title" content="Tw"><meta property="og:title" content="Og">)",
       {"Tw", std::nullopt, std::nullopt}},
      {"content before property", R"(<meta content="Reversed" property="og:title">)", {"Reversed", std::nullopt, std::nullopt}},
      {"capitals", R"(<META PROPERTY="OG:TITLE" CONTENT="Keeps Case">)", {"Keeps Case", std::nullopt, std::nullopt}},
      {"unquoted property gives no key", R"(<meta property=og:title content="No"><title>Fallback</title>)",
       {"Fallback", std::nullopt, std::nullopt}},
      {"quoted property that matches nothing hides name",
       R"(<meta property="x" name="og:title" content="No"><title>T2</title>)", {"T2", std::nullopt, std::nullopt}},
      {"blank content skipped", R"(<meta property="og:title" content="   "><meta name="twitter:title" content=" Next ">)",
       {"Next", std::nullopt, std::nullopt}},
      {"blank content then title", "<meta property=\"og:title\" content=\"\u00a0\"><title>\n Page \n</title>",
       {"Page", std::nullopt, std::nullopt}},
      {"entities in order", R"(<title>A &amp;lt; B &quot;q&quot; &#39;s&#x27; &apos;&nbsp;x</title>)",
       {"A < B \"q\" 's' ' x", std::nullopt, std::nullopt}},
      {"other references stay", R"(<meta name="description" content="a &#169; b &copy;">)",
       {std::nullopt, "a &#169; b &copy;", std::nullopt}},
      {"single quotes", R"(<meta property='og:description' content='It "works"'>)",
       {std::nullopt, "It \"works\"", std::nullopt}},
      {"root path image", R"(<meta property="og:image" content=" /img/x.png ">)",
       {std::nullopt, std::nullopt, "https://news.example/img/x.png"}},
      {"relative image", R"(<meta property="og:image" content="../i/y.png">)",
       {std::nullopt, std::nullopt, "https://news.example/a/i/y.png"}},
      {"scheme-relative image", R"(<meta name="twitter:image:src" content="//cdn.example:443/z.png">)",
       {std::nullopt, std::nullopt, "https://cdn.example/z.png"}},
      {"unresolvable image", R"(<title>T</title><meta name="description" content="D"><meta property="og:image" content="http://bad host/">)",
       {"T", "D", std::nullopt}},
      {"tag without end", R"(<meta property="og:title" content="Open")", {"Open", std::nullopt, std::nullopt}},
      // Image URLs as a browser resolves them.
      {"space in the image path", R"(<meta property="og:image" content="/img/my photo.png">)",
       {std::nullopt, std::nullopt, "https://news.example/img/my%20photo.png"}},
      {"tab and line break inside", "<meta property=\"og:image\" content=\"/img/a\tb\n.png\">",
       {std::nullopt, std::nullopt, "https://news.example/img/ab.png"}},
      {"international host and path", "<meta property=\"og:image\" content=\"https://b\u00fccher.example/\u00fc.png\">",
       {std::nullopt, std::nullopt, "https://xn--bcher-kva.example/%C3%BC.png"}},
      {"capital host and default port", R"(<meta property="og:image" content="HTTPS://CDN.Example:443/Z.png">)",
       {std::nullopt, std::nullopt, "https://cdn.example/Z.png"}},
      {"backslashes", R"(<meta property="og:image" content="\img\x.png">)",
       {std::nullopt, std::nullopt, "https://news.example/img/x.png"}},
      {"non-ASCII query", "<meta property=\"og:image\" content=\"/i.png?q=caf\u00e9\">",
       {std::nullopt, std::nullopt, "https://news.example/i.png?q=caf%C3%A9"}},
      {"query only", R"(<meta property="og:image" content="?y=2">)",
       {std::nullopt, std::nullopt, "https://news.example/a/b/story.html?y=2"}},
      {"fragment only", R"(<meta property="og:image" content="#top">)",
       {std::nullopt, std::nullopt, "https://news.example/a/b/story.html?x=1#top"}},
      {"nothing", "<html><body>hi</body></html>", {}},
  };
  // Whole previews are compared, so a row for one field also proves that the scan put nothing in
  // the other two.
  for (const auto& c : cases) EXPECT_EQ(backend::scan_link_preview(c.html, k_page), c.preview) << c.name;
}

TEST(LinkPreviewScan, JsonShape) {
  // Absent fields are written as null and not left out. The dumped text is compared, so the key
  // names and their order are part of the check.
  EXPECT_EQ(backend::link_preview_json({}).dump(), R"({"title":null,"description":null,"imageUrl":null})");
  EXPECT_EQ(backend::link_preview_json({"t", std::nullopt, "u"}).dump(), R"({"title":"t","description":null,"imageUrl":"u"})");
}

class LinkPreviewFetch : public AttachmentsFixture {
 protected:
  // Blocks until the fetch is over. A test that has to act while the page is still loading must
  // call fetch_link_preview from another thread instead, as the time limit test does.
  LinkPreview preview(const std::string& url) { return backend::fetch_link_preview(*client(), url); }
};

TEST_F(LinkPreviewFetch, ReadsThePageOnce) {
  // The body holds the single byte E9, which is not valid UTF-8 by itself. Only the charset in the
  // content type tells the reader that it is an e with an acute accent.
  svc.on("GET", "/page", Reply::text(200, "<title>Caf\xe9</title><meta property=\"og:image\" content=\"/i.png\">",
                                     "text/html; charset=iso-8859-1"));
  auto got = preview(svc.base_url() + "/page");
  EXPECT_EQ(got.title, "Caf\u00e9");
  EXPECT_EQ(got.image_url, svc.base_url() + "/i.png");
  auto requests = svc.requests("GET", "/page");
  // Stops the test here if the count is wrong, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(requests[0].header("user-agent"), "Mozilla/5.0 (compatible; Tallowmere-LinkPreview)");
  // A link can point to any host, so the session's token must not travel with the request.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

// A pasted link keeps the blanks and line breaks around it; the page is
// fetched and images resolved all the same, as a browser would.
TEST_F(LinkPreviewFetch, APastedLinkIsReadAsABrowserReadsIt) {
  // The image has no leading slash, so it resolves against the folder of "/page", which is the
  // root. That needs a base URL freed of the blanks around the pasted link.
  svc.on("GET", "/page", Reply::text(200, "<title>T</title><meta property=\"og:image\" content=\"i.png\">", "text/html"));
  auto got = preview("  \t" + svc.base_url() + "/page\n ");
  EXPECT_EQ(got, (LinkPreview{"T", std::nullopt, svc.base_url() + "/i.png"}));
  EXPECT_EQ(svc.requests("GET", "/page").size(), 1u);
}

// Both error pages carry a title, so an empty preview shows that the status is checked before the
// body is used.
TEST_F(LinkPreviewFetch, AnythingWrongGivesTheEmptyPreview) {
  svc.enqueue("GET", "/missing", Reply::text(404, "<title>Not found</title>", "text/html"));
  svc.enqueue("GET", "/broken", Reply::text(500, "<title>Error</title>", "text/html"));
  // The ftp URL names the fake service's own host and port, so it is turned down for its scheme
  // and not for a host that cannot be reached.
  for (const std::string& url : std::vector<std::string>{std::string("ftp://") + svc.host_and_port() + "/x", std::string("not a url"),
                          "file:///etc/hostname", svc.base_url() + "/missing", svc.base_url() + "/broken"}) {
    EXPECT_EQ(preview(url), LinkPreview{}) << url;
  }
  // One request for each bad status: a preview is not retried, not even after a 500, where an
  // upload's first step would try again.
  EXPECT_EQ(svc.requests("GET", "/missing").size(), 1u);
  EXPECT_EQ(svc.requests("GET", "/broken").size(), 1u);
  // The two error pages account for the whole count, so the ftp, malformed and file URLs sent no
  // request to the service.
  EXPECT_EQ(svc.request_count(), 2u);
}

TEST_F(LinkPreviewFetch, OnlyTheScanWindowIsRead) {
  std::string page = "<meta name=\"description\" content=\"early\">";
  // Pads the page to exactly the scan window, so the title added next starts on the first byte
  // outside it. A window one byte longer or shorter in the code must go through the constant, or
  // this edge moves away from the test.
  page += std::string(backend::k_link_preview_scan_bytes - page.size(), ' ');
  page += "<title>Too late</title>";
  svc.on("GET", "/long", Reply::text(200, page, "text/html"));
  EXPECT_EQ(preview(svc.base_url() + "/long"), (LinkPreview{std::nullopt, "early", std::nullopt}));
  // The same page with a title in front: the late title is still out of reach, but the early one
  // now lies inside the window and is found.
  page.insert(0, "<title>Early</title>");
  svc.on("GET", "/long", Reply::text(200, page, "text/html"));
  EXPECT_EQ(preview(svc.base_url() + "/long").title, "Early");
}

TEST_F(LinkPreviewFetch, AnEndlessPageIsCutAndStillScanned) {
  // The title opens the first chunk and the rest is blanks, a little over 3 MiB in three chunks.
  // Cutting the body therefore loses nothing the scan needs.
  Reply endless = Reply::stream({Chunk{"<title>Streaming</title>" + std::string(1 << 20, ' ')},
                                 Chunk{std::string(1 << 20, ' ')}, Chunk{std::string(1 << 20, ' ')}},
                                "text/html");
  // Keeps the reply open after its chunks, so a reader that waits for the end of the body would
  // hang.
  endless.endless = true;
  svc.on("GET", "/endless", endless);
  // The body is read only up to its bound, so this returns although the page never ends.
  EXPECT_EQ(preview(svc.base_url() + "/endless").title, "Streaming");
}

// The counterpart of the endless page: here too few bytes come to reach the size bound, so only
// the clock can end the fetch.
TEST_F(LinkPreviewFetch, TheTimeLimitEndsASilentPage) {
  Reply silent = Reply::stream({Chunk{"<title>never finished"}}, "text/html");
  silent.endless = true;
  svc.on("GET", "/silent", silent);
  // Declared before the future and so destroyed after it. The future of std::async waits for its
  // thread when destroyed, which keeps the client alive for as long as the thread uses it.
  auto c = client();
  auto pending = std::async(std::launch::async, [&] { return backend::fetch_link_preview(*c, svc.base_url() + "/silent"); });
  // The clock may move only once the request is under way. Moved earlier, the fetch could count
  // its limit from the later time and keep waiting.
  ASSERT_TRUE(svc.wait_for_requests("GET", "/silent", 1));
  // Advances by exactly the limit, so reaching it must already count as running out of time.
  clock->advance(backend::k_link_preview_time_limit);
  // Running out of time gives the empty preview, whereas reaching the size bound still gives a
  // scanned one.
  EXPECT_EQ(pending.get(), LinkPreview{});
}

}  // namespace
}  // namespace tallowmere::test
