/*
 * Checks the making, reading and printing of UUIDs. Random ones are judged by their fixed
 * characters and by how much the others vary over 300 draws. Seeded generators show that the plain
 * and hyphenated forms carry the same digits, and fixed text covers parsing. The parser takes
 * several spellings, whereas is_uuid accepts a narrower set.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/rng.h"
#include "util/uuid.h"

namespace tallowmere {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, V4TextHasTheVersionAndVariantAndRandomRest) {
  std::set<std::string> seen;
  // Every nibble except the version digit must vary over many draws.
  std::set<char> per_position[36];
  for (int i = 0; i < 300; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE(is_lower_hex(id[p])) << id;
      }
      per_position[p].insert(id[p]);
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(is_uuid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 300u);
  for (std::size_t p = 0; p < 36; ++p) {
    if (p == 8 || p == 13 || p == 14 || p == 18 || p == 23) continue;
    // Position 19 can hold only 8, 9, a or b, so more than 3 means all four were seen. Any other
    // position must show at least 9 of the 16 digits. The hyphens and the version digit are
    // skipped above because they are constant.
    EXPECT_GT(per_position[p].size(), (p == 19 ? 3u : 8u)) << "position " << p;
  }
}

TEST(Uuid, SimpleFormAndSeededDraws) {
  // Two generators with one seed are needed, since drawing from a shared one would give the second
  // UUID different digits.
  SeededRng a(1), b(1);
  const std::string simple = uuid_v4_simple(a);
  ASSERT_EQ(simple.size(), 32u);
  // The version digit is at 14 in the hyphenated form; without the hyphens at 8 and 13 it moves to
  // 12.
  EXPECT_EQ(simple[12], '4');
  const std::string hyphenated = uuid_v4(b);
  std::string without_hyphens;
  for (char c : hyphenated) {
    if (c != '-') without_hyphens.push_back(c);
  }
  EXPECT_EQ(simple, without_hyphens);
}

TEST(Uuid, ParsesTheStandardTextForms) {
  // The bytes stand in the order of the text: "67e55044" gives 0x67, 0xe5, 0x50, 0x44.
  const UuidBytes expected = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                              0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  const char* good[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : good) EXPECT_EQ(parse_uuid(text), expected) << text;

  const char* bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",      // short
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",    // long
      "67e5504-410b1-426f-9247-bb680e5fe0c8",     // hyphen moved
      "67e55044-10b1-426f-9247-bb680e5fe0cg",     // not hex
      "67e55044+10b1-426f-9247-bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",
      "local-67e55044-10b1-426f-9247-bb680e5fe0c8",
      "assistant",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_uuid(text).has_value()) << text;

  EXPECT_TRUE(is_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"));
  // This text and the braced one below are accepted by parse_uuid, but is_uuid wants the bare
  // hyphenated form, in either case.
  EXPECT_FALSE(is_uuid("67e5504410b1426f9247bb680e5fe0c8"));
  EXPECT_FALSE(is_uuid("{67e55044-10b1-426f-9247-bb680e5fe0c8}"));
  EXPECT_EQ(uuid_to_string(expected), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

}  // namespace
}  // namespace tallowmere
