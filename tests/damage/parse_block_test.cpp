// The reading of the block number, case by case. It follows strtol in base
// 10, except that a number a 32-bit block cannot hold is refused rather than
// wrapped round or clamped to some other block.
#include "damage.hpp"
#include "damage_kit.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct parse_case {
    std::string text;
    std::optional<std::int32_t> block; // nothing: refused
};

void PrintTo(const parse_case& c, std::ostream* os)
{
    *os << dkit::shown(c.text) << " -> " << (c.block ? std::to_string(*c.block) : "refused");
}

class ParseBlock : public testing::TestWithParam<parse_case> {};

// Where a block is given, it is the one strtol gives: the same lenient
// reading as the C library's, which scripts written for it rely on.
TEST_P(ParseBlock, ReadsAsTheCorruptersMust)
{
    const parse_case& c = GetParam();
    EXPECT_EQ(damage::parse_block(c.text.c_str()), c.block);
    if (c.block) {
        EXPECT_EQ(std::strtol(c.text.c_str(), nullptr, 10), *c.block);
    }
}

const std::string many_digits(400, '9');

INSTANTIATE_TEST_SUITE_P(WhiteSpace, ParseBlock,
                         testing::Values(parse_case{" 7", 7}, parse_case{"\t7", 7}, parse_case{"\n7", 7},
                                         parse_case{"\v\f\r 7", 7}, parse_case{"   -7", -7},
                                         parse_case{"7 8", 7}, parse_case{"- 7", 0}));

INSTANTIATE_TEST_SUITE_P(Signs, ParseBlock,
                         testing::Values(parse_case{"+7", 7}, parse_case{"-0", 0}, parse_case{"+0", 0},
                                         parse_case{"-1", -1}, parse_case{"+-7", 0}, parse_case{"--7", 0},
                                         parse_case{"-", 0}, parse_case{"+", 0}));

INSTANTIATE_TEST_SUITE_P(TrailingGarbage, ParseBlock,
                         testing::Values(parse_case{"12abc", 12}, parse_case{"abc", 0}, parse_case{"", 0},
                                         parse_case{"0x10", 0}, parse_case{"1e3", 1}, parse_case{"3.9", 3},
                                         parse_case{"-5blocks", -5}, parse_case{"2147483647abc", INT_MAX}));

INSTANTIATE_TEST_SUITE_P(
    ThirtyTwoBitLimits, ParseBlock,
    testing::Values(parse_case{"2147483647", INT_MAX}, parse_case{"2147483648", std::nullopt},
                    parse_case{"-2147483648", INT_MIN}, parse_case{"-2147483649", std::nullopt},
                    parse_case{"+2147483647", INT_MAX}, parse_case{"+2147483648", std::nullopt},
                    // Would wrap round to block 7 and to block 0 in 32 bits.
                    parse_case{"4294967303", std::nullopt}, parse_case{"4294967296", std::nullopt},
                    parse_case{"9223372036854775807", std::nullopt},
                    parse_case{"18446744073709551623", std::nullopt}, parse_case{many_digits, std::nullopt},
                    parse_case{"-" + many_digits, std::nullopt},
                    parse_case{many_digits + "abc", std::nullopt}, parse_case{"0000000000000000000012", 12},
                    parse_case{"-00000000000000000000002147483648", INT_MIN},
                    parse_case{std::string(300, '0') + "2147483647", INT_MAX},
                    parse_case{std::string(300, '0') + "2147483648", std::nullopt}));

} // namespace
