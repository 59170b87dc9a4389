/*
 * Checks percent-encoding, form and query strings, and the splitting of URLs into parts. The
 * encoders are compared with fixed text, and form encoding is also run back through the query
 * reader with generated pairs, so the two must agree on every delimiter. The strict decoder fails
 * on a bad escape, while the query reader keeps it as it stands. URL parsing is covered by one
 * table of expected parts and one of exact error texts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/rng.h"
#include "util/url.h"

namespace tallowmere {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  // The case with a NUL byte gives its length, as a string built from the bare literal would end
  // at the NUL. Both encoders must produce the same text for each row.
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "..%2Fx"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"h\xC3\xA9", "h%C3%A9"},
      {"a+b&c=d#e?f%", "a%2Bb%26c%3Dd%23e%3Ff%25"},
      {"~-._AZaz09", "~-._AZaz09"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"catchup-default", "catchup-default"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(percent_encode_segment(plain), encoded) << plain;
    EXPECT_EQ(percent_encode_query_component(plain), encoded) << plain;
  }
}

TEST(PercentDecode, StrictAboutEscapes) {
  // "+" stays a plus sign here; only the query reader below turns it into a space. Hex digits are
  // accepted in either case.
  EXPECT_EQ(percent_decode("a%2Fb%2fc+d").value(), "a/b/c+d");
  EXPECT_EQ(percent_decode("%C3%A9").value(), "\xC3\xA9");
  EXPECT_EQ(percent_decode("%00").value(), std::string(1, '\0'));
  // In "%%41" the first percent sign is followed by "%4", which is not a hex pair, so the whole
  // text is refused although "%41" alone would be valid.
  for (const char* bad : {"%", "%4", "abc%", "%G1", "%1G", "%%41"}) {
    EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
  }
}

TEST(FormUrlencode, SerialisesPairsInOrder) {
  const std::vector<QueryPair> pairs = {
      {"grant_type", "authorization_code"},
      {"redirect_uri", "tallowmere://auth"},
      {"q", "a b~*+"},
      {"empty", ""},
      {"name", "J\xC3\xB6rg"},
  };
  // Form encoding differs from percent_encode_query_component: a space becomes "+" rather than
  // "%20", "~" is escaped, and "*" is left alone. An empty value still keeps its "=".
  EXPECT_EQ(form_urlencode(pairs),
            "grant_type=authorization_code&redirect_uri=tallowmere%3A%2F%2Fauth&q=a+b%7E*%2B&empty=&name=J%C3%B6rg");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(FormUrlencode, RoundTripsThroughQueryParams) {
  // A fixed seed makes a failing run repeatable.
  SeededRng rng(3);
  // Holds the characters that have a meaning in a query. If "&" in the value "a&b" were left
  // unescaped, it would be read back as two pairs.
  const std::string alphabet = "ab =&+%#?/~*\xC3\xA9";
  std::vector<QueryPair> pairs;
  for (int i = 0; i < 50; ++i) {
    std::string name = "k" + std::to_string(i), value;
    const auto length = rng.uniform(0, 12);
    for (std::uint64_t j = 0; j < length; ++j) {
      const auto k = rng.uniform(0, alphabet.size() - 1);
      // keep the two bytes of the accented letter together
      value += alphabet[k] == '\xC3' ? std::string("\xC3\xA9") : std::string(1, alphabet[k]);
    }
    pairs.emplace_back(name, value);
  }
  EXPECT_EQ(query_params(form_urlencode(pairs)), pairs);
}

TEST(QueryParams, DecodesKeepingRepeatsAndOrder) {
  // Pairs are split before they are decoded, so the "%2B" in the first value comes back as a plus
  // sign while the bare "+" in "x+y" becomes a space. Only the first "=" divides name from value,
  // which leaves "a=b" whole for "eq". The empty piece between "&&" is dropped, but "=v" survives
  // with an empty name. A byte that is not UTF-8, such as "%FF", becomes U+FFFD.
  const auto params = query_params("code=a%2Bb&state=x+y&code=second&flag&=v&&e=%zz&u=%C3%A9%FF&eq=a=b");
  const std::vector<QueryPair> expected = {
      {"code", "a+b"}, {"state", "x y"}, {"code", "second"}, {"flag", ""},
      {"", "v"},       {"e", "%zz"},     {"u", "\xC3\xA9\xEF\xBF\xBD"}, {"eq", "a=b"},
  };
  EXPECT_EQ(params, expected);
  EXPECT_TRUE(query_params("").empty());
}

struct ParsedCase {
  const char* text;
  const char* scheme;
  std::optional<std::string> username;
  std::optional<std::string> password;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(ParseUrl, ReadsTheParts) {
  const ParsedCase cases[] = {
      {"tallowmere://auth?code=x&state=y", "tallowmere", {}, {}, "auth", {}, "", "code=x&state=y", {}},
      {"tallowmere-dev://auth/?error=access_denied", "tallowmere-dev", {}, {}, "auth", {}, "/", "error=access_denied", {}},
      {"HTTPS://User:pw@API.Example.COM:8443/v1/a%2Fb?x=1#frag", "https", "User", "pw", "api.example.com", 8443,
       "/v1/a%2Fb", "x=1", "frag"},
      {"https://example.com", "https", {}, {}, "example.com", {}, "/", {}, {}},
      {"https://example.com?", "https", {}, {}, "example.com", {}, "/", "", {}},
      {"http://host:/p", "http", {}, {}, "host", {}, "/p", {}, {}},
      {"http://[::1]:8080/x", "http", {}, {}, "[::1]", 8080, "/x", {}, {}},
      {"http://[2001:DB8::1]", "http", {}, {}, "[2001:db8::1]", {}, "/", {}, {}},
      {"http://[::ffff:127.0.0.1]:0/", "http", {}, {}, "[::ffff:127.0.0.1]", 0, "/", {}, {}},
      {"http://127.0.0.1:65535/a/../b", "http", {}, {}, "127.0.0.1", 65535, "/a/../b", {}, {}},
      {"https://a@b@evil.example/", "https", "a@b", {}, "evil.example", {}, "/", {}, {}},
      {"https://h/p?q=a#b?c#d", "https", {}, {}, "h", {}, "/p", "q=a", "b?c#d"},
      {"file:///tmp/x", "file", {}, {}, "", {}, "/tmp/x", {}, {}},
      {"mailto:someone@example.com", "mailto", {}, {}, "", {}, "someone@example.com", {}, {}},
      {"ms-settings:privacy-microphone", "ms-settings", {}, {}, "", {}, "privacy-microphone", {}, {}},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.text);
    // Has to stop the test on failure, because the checks below read through the result.
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->username, c.username) << c.text;
    EXPECT_EQ(url->password, c.password) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
  }
}

TEST(ParseUrl, RefusesBadInput) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty url"},
      {"auth?code=x", "missing scheme"},
      {"://auth", "missing scheme"},
      {"1http://x", "missing scheme"},
      {"ht tp://x", "invalid character in url"},
      {"http://exa mple.com/", "invalid character in url"},
      {"tallowmere://auth?code=a b", "invalid character in url"},
      {"http://x/\t", "invalid character in url"},
      {"http://x/\x7f", "invalid character in url"},
      {std::string("http://x/\0", 10), "invalid character in url"},
      {"http://a\\b.example/", "invalid character in url"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[zz::1]/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://host:99999/", "invalid port number"},
      {"http://host:12a/", "invalid port number"},
      {"http://host:-1/", "invalid port number"},
      {"http://host:+80/", "invalid port number"},
      {"http:///path", "empty host"},
      {"https:example.com", "empty host"},
      {"http://ex<ample/", "invalid host character"},
      {"http://exa%6Dple/", "invalid host character"},
      {"http://ex\xC3\xA4mple.com/", "invalid host character"},
  };
  for (const auto& [text, error] : cases) {
    const auto url = parse_url(text);
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error(), error) << text;
  }
}

}  // namespace
}  // namespace tallowmere
