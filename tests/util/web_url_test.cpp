// Addresses read as a browser reads them, and normalised by the parser that
// sends requests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/web_url.h"

namespace tallowmere {
namespace {

TEST(ResolveWebUrl, AsABrowserResolvesThem) {
  // Has a directory, a query and a fragment, so that the rows show which of them a reference
  // inherits.
  constexpr const char* k_base = "https://news.example/a/b/story.html?x=1#part";
  struct Case {
    std::string reference;
    std::string base;
    std::optional<std::string> resolved;  // none: refused
  };
  // Blanks around the reference are dropped, and so is a line break inside it, while an inner
  // space in the path becomes "%20". Port 443 disappears from https, but 8080 stays. Backslashes
  // turn into slashes up to the "?" and are kept after it. With the base path "/a/b/story.html",
  // "../up/x.png" starts in "/a/b/", climbs to "/a/" and ends as "/a/up/x.png". An empty reference
  // keeps the base's query but loses its fragment.
  const Case cases[] = {
      {"  https://example.com/x \n", "", "https://example.com/x"},
      {"\thttps://exa\nmple.com/a b", "", "https://example.com/a%20b"},
      {"https://B\u00dcCHER.example", "", "https://xn--bcher-kva.example/"},
      {"https://b%C3%BCcher.example/", "", "https://xn--bcher-kva.example/"},
      {"https://example.com:443/p?q=\"<a>'", "", "https://example.com/p?q=%22%3Ca%3E%27"},
      {"http://example.com:8080/%7e/a%20b", "", "http://example.com:8080/%7e/a%20b"},
      {"https:\\\\example.com\\a\\b?c\\d", "", "https://example.com/a/b?c\\d"},
      {"../up/x.png", k_base, "https://news.example/a/up/x.png"},
      {"//cdn.example/i.png", k_base, "https://cdn.example/i.png"},
      {"", k_base, "https://news.example/a/b/story.html?x=1"},
      {"#other", k_base, "https://news.example/a/b/story.html?x=1#other"},
      {"http://[::1]:9/x", k_base, "http://[::1]:9/x"},
      // Refused: another scheme, no base for a relative reference, a host
      // with a blank or a name that is no domain.
      {"ftp://example.com/x", "", std::nullopt},
      {"javascript:alert(1)", k_base, std::nullopt},
      {"/x", "", std::nullopt},
      {"http://bad host/", "", std::nullopt},
      {"https://xn--a.example/", "", std::nullopt},
      {"https://", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_web_url(c.reference, c.base);
    if (c.resolved) {
      // The fallback text is built even on success, so error() is read only after testing that
      // there is no value. On a refusal the reason shows up as the actual value.
      EXPECT_EQ(got.value_or("<refused: " + (got ? "" : got.error()) + ">"), *c.resolved) << c.reference;
    } else {
      EXPECT_FALSE(got.has_value()) << c.reference << " -> " << got.value_or("");
    }
  }
}

TEST(NormaliseHttpUrl, DotSegmentsAreResolvedAndReported) {
  struct Case {
    std::string text;
    std::string url;
    std::string path;
    bool had_dot_segments;
  };
  // Only literal dot segments are resolved and reported: "/drive/../gmail/v1" becomes "/gmail/v1"
  // with the flag set, while "%2e%2e" stays in the path and leaves it clear.
  const Case cases[] = {
      {"https://www.googleapis.com/drive/../gmail/v1", "https://www.googleapis.com/gmail/v1", "/gmail/v1", true},
      {"https://WWW.Example.com:443/a/./b", "https://WWW.Example.com/a/b", "/a/b", true},
      {"https://example.com/a/%2e%2e/b", "https://example.com/a/%2e%2e/b", "/a/%2e%2e/b", false},
      {"http://example.com", "http://example.com/", "/", false},
  };
  for (const auto& c : cases) {
    auto got = normalise_http_url(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->url, c.url) << c.text;
    EXPECT_EQ(got->path, c.path) << c.text;
    EXPECT_EQ(got->had_dot_segments, c.had_dot_segments) << c.text;
  }
  // The last entry is a string of 16 bytes ending in a NUL; without the length it would stop
  // before the NUL and be an ordinary address.
  for (const std::string& bad : std::vector<std::string>{"/relative", "ftp://example.com/", "https://exa mple.com/",
                                                       std::string("https://e.com/a\0b", 16)}) {
    EXPECT_FALSE(normalise_http_url(bad).has_value()) << bad;
  }
  // The host field is in lower case, although the url field above keeps the host as it was typed.
  EXPECT_EQ(normalise_http_url("https://WWW.Example.com/").value().host, "www.example.com");
}

}  // namespace
}  // namespace tallowmere
