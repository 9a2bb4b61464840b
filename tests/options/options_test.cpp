// --help and --version in sweepfill, sweepaudit, sweepdrop and sweepreport:
// what they print, where, with which status, and what a wrong option gets;
// and the four programs whose command lines are fixed, which take "--help"
// as the operand it always was.
#include "kit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct own_program {
    std::string name;
    std::string synopsis;
    std::vector<std::string> options; // as --help shows them, --help and --version aside
};

const std::vector<own_program> OWN = {
    {"sweepfill", "sweepfill [--streams N] [--stamp [--generation G] [--journal FILE]] <prefix> <blocks>",
     {"--streams N", "--stamp", "--generation G", "--journal FILE"}},
    {"sweepaudit",
     "sweepaudit [--json] [--files N] [--blocks N] [--dump DIR] [--generation G] [--journal FILE] [--streams N] <prefix>",
     {"--json", "--files N", "--blocks N", "--dump DIR", "--generation G", "--journal FILE", "--streams N"}},
    {"sweepdrop", "sweepdrop <prefix>", {}},
    {"sweepreport", "sweepreport [--json] [--html FILE] [--clients FILE] <log>...",
     {"--json", "--html FILE", "--clients FILE"}},
};

void PrintTo(const own_program& p, std::ostream* os)
{
    *os << p.name;
}

class OwnProgram : public testing::TestWithParam<own_program> {
  protected:
    kit::temp_dir dir;
    kit::run_options in_dir() const
    {
        kit::run_options o;
        o.cwd = dir.path();
        return o;
    }
    void expect_nothing_made() const { EXPECT_TRUE(std::filesystem::is_empty(dir.path())); }
};

// The synopsis, then one line per option, each shown as given and followed
// by what it does; every option is also in the program's page.
TEST_P(OwnProgram, HelpGoesToStandardOutputWithStatus0)
{
    const own_program& p = GetParam();
    kit::result r = kit::run_kit(p.name, {"--help"}, in_dir());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = kit::split_lines(r.out);
    ASSERT_EQ(lines.size(), p.options.size() + 3) << r.out;
    EXPECT_EQ(lines[0], "usage: " + p.synopsis);
    std::vector<std::string> shown = p.options;
    shown.push_back("--help");
    shown.push_back("--version");
    const std::string page = kit::read_file(std::string(SWEEPKIT_SOURCE_DIR) + "/man/" + p.name + ".1");
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const std::string& line = lines[i + 1];
        EXPECT_TRUE(line.starts_with("  " + shown[i] + "  ")) << line;
        EXPECT_GT(line.find_first_not_of(' ', 2 + shown[i].size()), 2 + shown[i].size()) << line;
        const std::string name = shown[i].substr(2, shown[i].find(' ') - 2);
        EXPECT_NE(page.find(".It Fl \\-" + name), std::string::npos) << "man/" << p.name << ".1: --" << name;
    }
    expect_nothing_made();
}

TEST_P(OwnProgram, VersionIsTheKitsWithStatus0)
{
    const own_program& p = GetParam();
    kit::result r = kit::run_kit(p.name, {"--version"}, in_dir());
    EXPECT_EQ(r.out, p.name + " (sweepkit) " SWEEPKIT_VERSION "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_nothing_made();
}

// Help that cannot be written is not a success.
TEST_P(OwnProgram, HelpThatCannotBeWrittenIsTold)
{
    const own_program& p = GetParam();
    kit::run_options closed = in_dir();
    closed.closed_fds = {1};
    for (const std::string option : {"--help", "--version"}) {
        kit::result r = kit::run_kit(p.name, {option}, closed);
        EXPECT_EQ(r.err, p.name + ": could not write to standard output: Bad file descriptor\n") << option;
        EXPECT_EQ(r.status, 2) << option;
    }
}

// A wrong option is named, with what is wrong with it and where the help is,
// on one line of standard error; nothing is made or opened.
TEST_P(OwnProgram, AWrongOptionIsNamedWithTheWayToTheHelp)
{
    const own_program& p = GetParam();
    const std::string hint = "; try '" + p.name + " --help'\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus", "f", "1"}, "--bogus: unknown option"},
        {{"-x", "f", "1"}, "-x: unknown option"},
        {{"--help=yes", "f", "1"}, "--help=yes: takes no value"},
    };
    for (const auto& [args, what] : cases) {
        SCOPED_TRACE(args[0]);
        kit::result r = kit::run_kit(p.name, args, in_dir());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, p.name + ": " + what + hint);
        EXPECT_EQ(r.status, 1);
    }
    expect_nothing_made();
}

// A long option may be shortened to any start that names it alone; one that
// starts two is refused as ambiguous (sweepreport's --html and --help).
TEST_P(OwnProgram, AShortenedOptionIsTakenWhenItNamesOneAlone)
{
    const own_program& p = GetParam();
    kit::result r = kit::run_kit(p.name, {"--vers"}, in_dir());
    EXPECT_EQ(r.out, p.name + " (sweepkit) " SWEEPKIT_VERSION "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (p.name == "sweepreport") {
        r = kit::run_kit(p.name, {"--h", "page.html", "log"}, in_dir());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "sweepreport: --h: ambiguous option; try 'sweepreport --help'\n");
        EXPECT_EQ(r.status, 1);
    }
    expect_nothing_made();
}

INSTANTIATE_TEST_SUITE_P(Own, OwnProgram, testing::ValuesIn(OWN),
                         [](const testing::TestParamInfo<own_program>& info) { return info.param.name; });

// "--" ends the options, so a prefix may start with "-"; the first operand
// ends them too, so a block count is never taken for one.
TEST(OwnPrograms, DoubleDashAndTheFirstOperandEndTheOptions)
{
    kit::temp_dir dir;
    kit::run_options in_dir;
    in_dir.cwd = dir.path();
    kit::result r = kit::run_kit("sweepfill", {"--", "-f", "1"}, in_dir);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kit::read_file(dir / "-f999"), kit::patterned_bytes(1));
    r = kit::run_kit("sweepdrop", {"--", "-f"}, in_dir);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = kit::run_kit("sweepfill", {"g", "-1"}, in_dir);
    EXPECT_EQ(r.err, "usage: sweepfill [--streams N] [--stamp [--generation G] [--journal FILE]] <prefix> <blocks>\n");
    EXPECT_EQ(r.status, 1);
}

// sweepverify, sweepverifypair, corrupt and sweepdamage read their command
// lines as they always did: "--help" is an operand like any other.
TEST(FixedCommandLines, HelpIsAnOperand)
{
    kit::temp_dir dir;
    kit::run_options in_dir;
    in_dir.cwd = dir.path();
    kit::write_patterned(dir / "--help", 2);
    kit::write_patterned(dir / "--help7", 2);
    for (const std::string verifier : {"sweepverify", "sweepverifypair"}) {
        kit::result r = kit::run_kit(verifier, {"--help"}, in_dir);
        EXPECT_EQ(r.out, "") << verifier;
        EXPECT_EQ(r.err, "") << verifier;
        EXPECT_EQ(r.status, 0) << verifier;
        r = kit::run_kit(verifier, {"--help", "x"}, in_dir);
        EXPECT_EQ(r.err, "usage: check <filename>\n") << verifier;
        EXPECT_EQ(r.status, 1) << verifier;
    }
    kit::result r = kit::run_kit("corrupt", {"--help", "1"}, in_dir);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kit::read_file(dir / "--help"), kit::patterned_bytes(1) + kit::marker_block());
    r = kit::run_kit("sweepdamage", {"--help", "0"}, in_dir);
    EXPECT_NE(r.err.find("--help0: open for writing"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 2);
    r = kit::run_kit("corrupt", {"--version"}, in_dir);
    EXPECT_EQ(r.err, "usage: corrupt <filename> <block to corrupt>\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
