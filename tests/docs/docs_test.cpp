// The README and the manual pages show the kit at work as transcripts of real
// runs. Each transcript is run here, in a scratch directory, with the built
// programs first on PATH, and must give back exactly the output it shows, so
// that the documents cannot drift from the programs. What cannot be run here
// must at least parse as shell; the README's cluster blocks are run for real,
// through GNU parallel, pdsh and Slurm, by the tests in tests/cluster (as
// root, label cluster), and each must be one that those tests run. The pages
// must pass mandoc's lint without a single warning.
//
// A transcript is a block of lines: "$ command" (run as anyone), "# command"
// (run only as root; its output must be empty, as a reader who is not root
// skips it), and after each command the lines it writes on a terminal,
// standard output and standard error together. In the README a transcript is
// a ```console block; in a page it is a literal display (.Bd -literal) of the
// EXAMPLES section that starts with "$ ". The transcripts of one document run
// one after another in the same directory, so a later one can use the set an
// earlier one made.
#include "kit.hpp"
#include "markdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE_DIR = SWEEPKIT_SOURCE_DIR;
const std::vector<std::string> PROGRAMS = {"corrupt",     "sweepaudit",  "sweepdamage",    "sweepdrop",
                                           "sweepfill",   "sweepreport", "sweepverify", "sweepverifypair"};

using kit::fenced_blocks;
using kit::replace_all;
using kit::split_lines;

std::vector<std::string> markdown_transcripts(const std::string& text)
{
    return fenced_blocks(text, "console");
}

// The text a reader sees for one line of an mdoc literal display.
std::string mdoc_literal(const std::string& line)
{
    std::string s = replace_all(line, "\\&", "");
    s = replace_all(s, "\\-", "-");
    return replace_all(s, "\\e", "\\");
}

// Every literal display of a page, with the section it is in.
struct display {
    std::string section;
    std::string text;
};

std::vector<display> page_displays(const std::string& text)
{
    std::vector<display> displays;
    std::string section;
    std::string block;
    bool inside = false;
    for (const auto& line : split_lines(text)) {
        if (line.starts_with(".Sh ")) {
            section = line.substr(4);
        } else if (line.starts_with(".Bd -literal")) {
            inside = true;
            block.clear();
        } else if (inside && line == ".Ed") {
            inside = false;
            displays.push_back({section, block});
        } else if (inside) {
            block += mdoc_literal(line) + "\n";
        }
    }
    return displays;
}

bool is_transcript(const display& d)
{
    return d.section == "EXAMPLES" && d.text.starts_with("$ ");
}

// The literal displays of a page's EXAMPLES section that are transcripts.
std::vector<std::string> page_transcripts(const std::string& text)
{
    std::vector<std::string> blocks;
    for (const auto& d : page_displays(text))
        if (is_transcript(d))
            blocks.push_back(d.text);
    return blocks;
}

// The command lines the documents show but cannot run here (on a cluster,
// as root on a whole machine): the README's ```sh blocks and the pages'
// other literal displays. They are at least held to the shell's grammar;
// the cluster ones are run by tests/cluster.
std::vector<std::string> markdown_commands(const std::string& text)
{
    return fenced_blocks(text, "sh");
}

std::vector<std::string> page_commands(const std::string& text)
{
    std::vector<std::string> blocks;
    for (const auto& d : page_displays(text))
        if (!is_transcript(d))
            blocks.push_back(d.text);
    return blocks;
}

std::string shell_quote(const std::string& s)
{
    std::string quoted = "'";
    quoted += replace_all(s, "'", "'\\''");
    quoted += "'";
    return quoted;
}

std::string bin_dir()
{
    std::string dir = kit::bin("");
    return dir.substr(0, dir.size() - 1);
}

// A shell script that shows each command of the transcript as the reader
// sees it, then runs it; its output is then the transcript itself. The exit
// status of each command is carried over the echo of the next, for the
// commands that look at $?.
std::string script_for(const std::string& transcript, bool root)
{
    std::string script =
        "exec 2>&1\nPATH=" + shell_quote(bin_dir()) + ":$PATH\nLC_ALL=C\nexport PATH LC_ALL\nstatus=0\n";
    for (const auto& line : split_lines(transcript)) {
        bool as_anyone = line.starts_with("$ ");
        bool as_root = line.starts_with("# ");
        if (!as_anyone && !as_root)
            continue;
        script += "printf '%s\\n' " + shell_quote(line) + "\n";
        if (as_anyone || root)
            script += "(exit $status); " + line.substr(2) + "\nstatus=$?\n";
    }
    return script;
}

struct document {
    std::string name; // path under the source tree
    std::vector<std::string> (*transcripts)(const std::string&);
    std::vector<std::string> (*commands)(const std::string&);
};

void PrintTo(const document& doc, std::ostream* os)
{
    *os << doc.name;
}

std::vector<document> documents()
{
    std::vector<document> all{{"README.md", markdown_transcripts, markdown_commands}};
    std::vector<std::string> pages;
    for (const auto& entry : fs::directory_iterator(SOURCE_DIR / "man"))
        if (entry.path().extension() == ".1" || entry.path().extension() == ".7")
            pages.push_back("man/" + entry.path().filename().string());
    std::sort(pages.begin(), pages.end());
    for (const auto& page : pages)
        all.push_back({page, page_transcripts, page_commands});
    return all;
}

std::string test_name(const testing::TestParamInfo<document>& info)
{
    std::string name = fs::path(info.param.name).filename().string();
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

class Examples : public testing::TestWithParam<document> {};

TEST_P(Examples, RunAsShown)
{
    const document& doc = GetParam();
    std::string text = kit::read_file(SOURCE_DIR / doc.name);
    std::vector<std::string> transcripts = doc.transcripts(text);
    ASSERT_FALSE(transcripts.empty()) << doc.name << " shows no transcript to run";

    bool root = ::geteuid() == 0;
    kit::temp_dir dir;
    for (std::size_t n = 0; n < transcripts.size(); ++n) {
        const std::string& transcript = transcripts[n];
        SCOPED_TRACE(doc.name + ", transcript " + std::to_string(n + 1) + ", starting " +
                     transcript.substr(0, transcript.find('\n')));
        std::string script = dir / ("transcript" + std::to_string(n) + ".sh");
        kit::write_file(script, script_for(transcript, root));
        kit::run_options in_dir;
        in_dir.cwd = dir.path();
        kit::result r = kit::run({"/bin/sh", script}, in_dir);
        EXPECT_EQ(r.out, transcript);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_P(Examples, CommandsShownAreShell)
{
    const document& doc = GetParam();
    std::vector<std::string> blocks = doc.commands(kit::read_file(SOURCE_DIR / doc.name));
    kit::temp_dir dir;
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        SCOPED_TRACE(doc.name + ":\n" + blocks[n]);
        std::string script = dir / ("shown" + std::to_string(n) + ".sh");
        kit::write_file(script, blocks[n]);
        kit::result r = kit::run({"/bin/sh", "-n", script});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Docs, Examples, testing::ValuesIn(documents()), test_name);

// The engines whose blocks tests/cluster takes from the README's "Running
// at scale" and runs, each known by the command that starts its block.
const std::vector<std::string> CLUSTER_ENGINES = {"parallel", "pdsh", "srun"};

// A block of commands there that no engine test runs would be held to
// nothing but the shell's grammar; each must start one of the engines, once.
TEST(DocsCluster, EveryBlockIsOneTheEngineTestsRun)
{
    std::string section = kit::readme_section("Running at scale");
    ASSERT_FALSE(section.empty()) << "README.md has no section Running at scale";
    std::vector<std::string> blocks = fenced_blocks(section, "sh");
    std::vector<std::string> started;
    for (const auto& block : blocks) {
        std::string first = block.substr(0, block.find('\n'));
        auto engine = std::find_if(CLUSTER_ENGINES.begin(), CLUSTER_ENGINES.end(), [&](const std::string& e) {
            return first.find(e + " ") != std::string::npos;
        });
        EXPECT_NE(engine, CLUSTER_ENGINES.end()) << "no engine test runs this block:\n" << block;
        if (engine != CLUSTER_ENGINES.end())
            started.push_back(*engine);
    }
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, CLUSTER_ENGINES);
}

class Lint : public testing::TestWithParam<document> {};

TEST_P(Lint, MandocFindsNoWarning)
{
    std::string mandoc = SWEEPKIT_MANDOC;
    ASSERT_TRUE(fs::exists(mandoc)) << "mandoc not found (Debian package mandoc)";
    kit::result r = kit::run({mandoc, "-Tlint", "-Wwarning", SOURCE_DIR / GetParam().name});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

std::vector<document> pages()
{
    std::vector<document> all = documents();
    all.erase(all.begin());
    return all;
}

INSTANTIATE_TEST_SUITE_P(Docs, Lint, testing::ValuesIn(pages()), test_name);

// The usage line each program prints is quoted, as it is, in its page and in
// the README.
TEST(DocsUsage, QuotedInPageAndReadme)
{
    std::string readme = kit::read_file(SOURCE_DIR / "README.md");
    for (const auto& program : PROGRAMS) {
        SCOPED_TRACE(program);
        kit::result r = kit::run_kit(program, {});
        ASSERT_EQ(r.status, 1);
        ASSERT_TRUE(r.err.starts_with("usage: ")) << r.err;
        std::string line = r.err.substr(0, r.err.find('\n'));
        std::string page = kit::read_file(SOURCE_DIR / "man" / (program + ".1"));
        EXPECT_NE(page.find(".It Li " + line + "\n"), std::string::npos) << "man/" << program << ".1";
        EXPECT_NE(readme.find(line), std::string::npos) << "README.md";
    }
}

// The diagnostics that no transcript can show (they need a name too long for
// the name buffer, or a full disk) are produced for real here, and the fixed
// part of each must appear, as it is, in the program's page and the README.
struct diagnostic_case {
    std::string program;
    std::vector<std::string> args; // "@" stands for the scratch directory
    std::optional<std::uint64_t> file_size_limit;
    std::string fragment;
};

const std::string LONG_PREFIX(1021, 'a');
const std::string TOO_LONG = ": prefix too long: the names of its files would not fit in 1023 bytes";

const std::vector<diagnostic_case> DIAGNOSTICS = {
    {"sweepverify", {LONG_PREFIX}, {}, TOO_LONG},
    {"sweepverifypair", {LONG_PREFIX}, {}, TOO_LONG},
    {"sweepdamage", {LONG_PREFIX, "1"}, {}, TOO_LONG},
    {"sweepfill", {LONG_PREFIX, "1"}, {}, TOO_LONG},
    {"sweepaudit", {LONG_PREFIX}, {}, TOO_LONG},
    {"sweepdrop", {LONG_PREFIX}, {}, TOO_LONG},
    {"corrupt", {"@/f0", "5"}, 4096, ": write: rc == (4096) failed: File too large"},
    {"sweepdamage", {"@/f", "5"}, 4096, ": write: rc == (4096) failed: File too large"},
    {"sweepfill", {"@/g", "2"}, 4096, ": write (incomplete file removed): File too large"},
};

std::string fixed_part(const std::string& fragment)
{
    return fragment.substr(0, fragment.rfind(':') + 1);
}

TEST(DocsDiagnostics, ShapesAreInPageAndReadme)
{
    std::string readme = kit::read_file(SOURCE_DIR / "README.md");
    kit::temp_dir dir;
    ASSERT_EQ(kit::run_kit("sweepfill", {dir / "f", "1"}).status, 0);
    for (const auto& c : DIAGNOSTICS) {
        SCOPED_TRACE(c.program + c.fragment);
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(a[0] == '@' ? dir.path() + a.substr(1) : a);
        kit::run_options limited;
        limited.file_size_limit = c.file_size_limit;
        kit::result r = kit::run_kit(c.program, args, limited);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(r.err.starts_with(c.program + ": ")) << r.err;
        EXPECT_NE(r.err.find(c.fragment + "\n"), std::string::npos) << r.err;
        // The system's error text ends the line; the pages stand it for
        // any such text.
        std::string shape = c.fragment == TOO_LONG ? TOO_LONG : fixed_part(c.fragment);
        std::string page = kit::read_file(SOURCE_DIR / "man" / (c.program + ".1"));
        EXPECT_NE(page.find(shape), std::string::npos) << "man/" << c.program << ".1 lacks " << shape;
        EXPECT_NE(readme.find(shape), std::string::npos) << "README.md lacks " << shape;
    }
}

} // namespace
