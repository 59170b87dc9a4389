/*
 * Checks hashing and base64 against known answers, since a round trip alone would miss an error
 * made the same way in both directions. The base64 tests pin the exact error text for malformed
 * input, the padding modes of the URL form and the agreement of the encoding functions with each
 * other. Seeded random bytes then cover the lengths that the fixed vectors leave out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/crypto.h"
#include "util/rng.h"

namespace tallowmere {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes fill one 64-byte block too far for the padding, which needs 9 more, so a second
  // block is hashed.
  EXPECT_EQ(to_hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalMatchesOneShotAndRestarts) {
  // One million "a" fed in uneven pieces.
  Sha256 hasher;
  // 997 is no multiple of the 64-byte block, so the pieces end at shifting places inside a block.
  // 1003 of them make 999,991 bytes, and the update after the loop adds the last 9.
  const std::string chunk(997, 'a');
  std::size_t fed = 0;
  while (fed + chunk.size() <= 1'000'000) {
    hasher.update(chunk);
    fed += chunk.size();
  }
  hasher.update(std::string(1'000'000 - fed, 'a'));
  EXPECT_EQ(to_hex(hasher.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish() has put the hasher back to its start, so nothing of the million bytes may show in
  // this digest.
  hasher.update("abc");
  EXPECT_EQ(hasher.finish(), sha256("abc"));
}

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    // Appended in place after text already there, which stays as it was.
    std::string joined = "{\"b64\":\"";
    append_base64(joined, plain);
    EXPECT_EQ(joined, std::string("{\"b64\":\"") + encoded);
    // Four characters for each three bytes begun: 4 bytes ("foob") give 8.
    EXPECT_EQ(base64_encoded_size(std::string_view(plain).size()), std::string_view(encoded).size());
    // The fallback {1, 2, 3} matches none of the plain texts, so a failed decode can't pass for
    // the empty case.
    EXPECT_EQ(base64_decode(encoded).value_or(std::vector<std::uint8_t>{1, 2, 3}),
              std::vector<std::uint8_t>(plain, plain + std::string_view(plain).size()));
    // The URL form of these is the same text without its padding.
    std::string unpadded(encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64url_encode(std::string_view(plain)), unpadded);
  }
}

TEST(Base64Url, PkceChallengeOfTheOAuthExample) {
  const std::vector<std::uint8_t> verifier_bytes = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96,
                                                    125, 216, 173, 187, 186, 22,  212, 37,  77, 105, 214,
                                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier = base64url_encode(verifier_bytes);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The challenge hashes the 43 characters of the verifier text, not the 32 bytes behind it.
  EXPECT_EQ(base64url_encode(sha256(verifier)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(base64url_decode(verifier).value(), verifier_bytes);
}

TEST(Base64, DecodeRefusesMalformedText) {
  struct Case {
    // A std::string, because the last row has a zero byte inside that a C string would end at.
    std::string text;
    const char* error;
  };
  // Symbols are given as decimal character codes, offsets count from 0. In "Zm9vYh==" the 'h'
  // stands for 33 (100001): the byte needs only its first two bits, and the four left over must be
  // zero but are 0001.
  const Case cases[] = {
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9vYm-y", "Invalid symbol 45, offset 6."},  // URL alphabet in standard text
      {"Zm=vYmFy", "Invalid symbol 61, offset 2."},  // padding in the middle
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vYg", "Invalid padding"},
      {"Zm9vYg=", "Invalid padding"},
      {"Zm9vYg===", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},  // non-zero trailing bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
  };
  for (const auto& c : cases) {
    const auto result = base64_decode(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(Base64Url, PaddingModes) {
  struct Case {
    const char* text;
    Base64Padding padding;
    bool ok;
  };
  // Optional means padded in full or not at all, so "Zm8==" fails there too. The last two rows
  // swap the alphabets: '-' and '_' belong to the URL form, '+' and '/' don't.
  const Case cases[] = {
      {"Zm8", Base64Padding::Optional, true},   {"Zm8=", Base64Padding::Optional, true},
      {"Zm8==", Base64Padding::Optional, false}, {"Zm8", Base64Padding::Forbidden, true},
      {"Zm8=", Base64Padding::Forbidden, false}, {"Zm8", Base64Padding::Required, false},
      {"Zm8=", Base64Padding::Required, true},   {"-_8", Base64Padding::Optional, true},
      {"+/8", Base64Padding::Optional, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_decode(c.text, c.padding).has_value(), c.ok) << c.text << " mode " << int(c.padding);
  }
  EXPECT_EQ(text_of(base64url_decode("Zm8").value()), "fo");
}

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  SeededRng rng(7);
  // Lengths 0 to 69 take in each remainder modulo 3, and with it each amount of padding.
  for (std::size_t n = 0; n < 70; ++n) {
    const auto bytes = rng.bytes(n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes) << n;
    EXPECT_EQ(base64url_encode(bytes).find_first_of("+/="), std::string::npos);
  }
}

}  // namespace
}  // namespace tallowmere
