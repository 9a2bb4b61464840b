// Both corrupters print corrupt's usage line for any argument count but two,
// and touch no file when they do.
#include "damage_kit.hpp"

#include <gtest/gtest.h>

namespace {

struct command_line {
    std::string program;
    std::vector<std::string> args;
};

void PrintTo(const command_line& c, std::ostream* os)
{
    *os << c.program;
    for (const auto& a : c.args)
        *os << ' ' << dkit::shown(a);
}

class CorrupterUsage : public testing::TestWithParam<command_line> {};

TEST_P(CorrupterUsage, PrintsTheUsageLineAndOpensNothing)
{
    kit::temp_dir dir;
    kit::write_patterned(dir / "f", 2);
    kit::write_patterned(dir / "f0", 2);
    std::vector<std::string> args;
    for (const auto& a : GetParam().args)
        args.push_back(a == "FILE" ? dir / "f" : a);
    dkit::dir_watch watch(dir.path());
    dkit::expect_usage(kit::run_kit(GetParam().program, args));
    EXPECT_TRUE(watch.opened().empty());
}

std::vector<command_line> wrong_counts()
{
    std::vector<command_line> all;
    for (const char* program : {"corrupt", "sweepdamage"}) {
        all.push_back({program, {}});
        all.push_back({program, {"FILE"}});
        all.push_back({program, {"FILE", "0", "1"}});
        all.push_back({program, {"FILE", "0", ""}});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(WrongArgumentCounts, CorrupterUsage, testing::ValuesIn(wrong_counts()));

} // namespace
