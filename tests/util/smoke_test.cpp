/*
 * Pins the length of the default log filter text at 80.
 */
#include <gtest/gtest.h>

#include "util/log.h"

TEST(LogDefaults, DefaultFilterIsTheDocumentedText) {
  EXPECT_EQ(tallowmere::log::k_default_filter.size(), 80u);
}
