#include "pattern.hpp"

#include <gtest/gtest.h>

TEST(Smoke, MarkerFillsBlock)
{
    pattern::word b[pattern::BLOCK_WORDS] = {};
    pattern::corrupt(b);
    EXPECT_EQ(pattern::mismatches(b, pattern::MARKER), 0u);
}
