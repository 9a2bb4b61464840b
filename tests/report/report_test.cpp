// sweepreport on real audits: sets damaged by corrupt and audited by
// sweepaudit --json, one per "client", merged as each engine tags them; the
// verdicts and their statuses; input that is cut short, not JSON, empty,
// missing or twice the same client; and the page, read back from a real
// browser.
#include "kit.hpp"
#include "markdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kit::replace_all;
using kit::split_lines;

constexpr int FILES = 20;
constexpr int BLOCKS = 4;
constexpr int BLOCK_BYTES = 4096;
constexpr int SAME = 5;
constexpr int DISAGREE = 7;

struct damage {
    int file;
    int block;
};

// A set of FILES patterned files of BLOCKS blocks under dir/name/f, damaged
// by corrupt where asked, and zeroed where asked, and audited by sweepaudit
// --json: its log.
std::string audited(const kit::temp_dir& dir, const std::string& name, const std::vector<damage>& marks,
                    const std::vector<damage>& zeroed = {})
{
    fs::create_directories(dir / name);
    const std::string prefix = dir / name + "/f";
    for (int i = 0; i < FILES; ++i)
        kit::write_patterned(prefix + std::to_string(i), BLOCKS);
    for (const damage& d : marks) {
        kit::result r = kit::run_kit("corrupt", {prefix + std::to_string(d.file), std::to_string(d.block)});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const damage& d : zeroed)
        kit::write_at(prefix + std::to_string(d.file), d.block * BLOCK_BYTES, std::string(BLOCK_BYTES, '\0'));
    kit::result r = kit::run_kit("sweepaudit", {"--json", "--files", std::to_string(FILES), prefix});
    EXPECT_EQ(r.status, marks.empty() ? 0 : 5) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

// Block 1 of every file, as sweepdamage leaves a set.
std::vector<damage> band(int block)
{
    std::vector<damage> marks;
    for (int i = 0; i < FILES; ++i)
        marks.push_back({i, block});
    return marks;
}

std::vector<damage> plus(std::vector<damage> marks, damage more)
{
    marks.push_back(more);
    return marks;
}

// The lines of several logs, one line of each in turn, as an engine gathers
// the output of hosts that run at once; each line tagged.
std::string merged(const std::vector<std::string>& logs, const std::vector<std::string>& tags)
{
    std::vector<std::vector<std::string>> lines;
    for (const auto& log : logs)
        lines.push_back(split_lines(log));
    std::string out;
    for (std::size_t n = 0;; ++n) {
        bool any = false;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (n < lines[i].size()) {
                out += tags[i] + lines[i][n] + "\n";
                any = true;
            }
        if (!any)
            return out;
    }
}

// Arguments of a case, "DIR" standing for the test's directory.
std::vector<std::string> in_dir(const std::vector<std::string>& args, const kit::temp_dir& dir)
{
    std::vector<std::string> out;
    for (const auto& a : args)
        out.push_back(replace_all(a, "DIR", dir.path()));
    return out;
}

// The account of three clients whose sets have block 1 of every file
// damaged, and the second also block 3 of file 7, with the clients' names.
std::string disagreeing_account(const std::vector<std::string>& names)
{
    std::string account =
        "C1: 20 names, 20 files read, 80 blocks, 20 bad blocks, 0 unreadable blocks, 20 findings\n"
        "C2: 20 names, 20 files read, 80 blocks, 21 bad blocks, 0 unreadable blocks, 21 findings\n"
        "C3: 20 names, 20 files read, 80 blocks, 20 bad blocks, 0 unreadable blocks, 20 findings\n"
        "seen by all 3: 20 findings\n"
        "seen by all 3: bad block 1 (1): marker: files 0-19 (20)\n"
        "seen by 1 of 3: C2: bad block 3 (1): marker: file 7\n"
        "sweepreport: 3 clients, 21 findings (20 seen by all, 1 by some): the clients disagree\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        account = replace_all(account, "C" + std::to_string(i + 1), names[i]);
    return account;
}

// How the logs reach sweepreport: one per client, named after it, or one
// merged log as an engine tags it.
struct tagging {
    const char* label;
    std::vector<std::string> tags;  // empty: one log per client
    std::vector<std::string> names; // the clients' names in the account
};

void PrintTo(const tagging& t, std::ostream* os)
{
    *os << t.label;
}

const std::vector<tagging> TAGGINGS = {
    {"one_log_each", {}, {"node01", "node02", "node03"}},
    {"pdsh", {"node01: ", "node02: ", "node03: "}, {"node01", "node02", "node03"}},
    {"parallel_tag", {"node01\t", "node02\t", "node03\t"}, {"node01", "node02", "node03"}},
    // srun --label pads the task numbers of a step of ten tasks or more.
    {"srun_label", {" 0: ", " 1: ", " 2: "}, {"0", "1", "2"}},
};

class Taggings : public testing::TestWithParam<tagging> {};

TEST_P(Taggings, NameTheClientThatSawWhatTheOthersDidNot)
{
    const tagging& t = GetParam();
    kit::temp_dir dir;
    const std::vector<std::string> hosts = {"node01", "node02", "node03"};
    std::vector<std::string> logs;
    for (const auto& host : hosts)
        logs.push_back(audited(dir, host, host == "node02" ? plus(band(1), {7, 3}) : band(1)));
    std::vector<std::string> args;
    if (t.tags.empty()) {
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            kit::write_file(dir / (hosts[i] + ".json"), logs[i]);
            args.push_back(dir / (hosts[i] + ".json"));
        }
    } else {
        kit::write_file(dir / "audit.log", merged(logs, t.tags));
        args.push_back(dir / "audit.log");
    }
    kit::result r = kit::run_kit("sweepreport", args);
    EXPECT_EQ(r.out, disagreeing_account(t.names));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, DISAGREE);

    args.insert(args.begin(), "--json");
    r = kit::run_kit("sweepreport", args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, DISAGREE);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u + 21u + 1u) << r.out;
    EXPECT_EQ(lines[0].substr(0, lines[0].find(",\"log\"")),
              R"({"kind":"client","client":")" + t.names[0] + R"(")");
    EXPECT_EQ(lines[3 + 8], R"({"kind":"finding","index":7,"seen":1,"of":3,"clients":[")" + t.names[1] +
                                R"("],"finding":{"kind":"bad","index":7,"name":")" + dir / "node02/f7" +
                                R"(","first":3,"count":1,"cause":"marker"}})");
    EXPECT_EQ(lines.back(),
              R"({"kind":"verdict","clients":3,"finished":3,"findings":21,"seen_by_all":20,)"
              R"("seen_by_some":1,"unread_logs":0,"unread_lines":0,"verdict":"disagree","status":7})");
}

std::string tagging_name(const testing::TestParamInfo<tagging>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Report, Taggings, testing::ValuesIn(TAGGINGS), tagging_name);

// What the clients' audits come to, and the status that says it.
struct verdict_case {
    const char* label;
    std::vector<std::vector<damage>> sets; // one per client; one alone: one shared set, audited by each
    bool last_unfinished;                  // the last client's audit stopped before its summary
    std::string last_line;
    int status;
};

void PrintTo(const verdict_case& c, std::ostream* os)
{
    *os << c.label;
}

const std::vector<verdict_case> VERDICTS = {
    {"clean",
     {{}, {}, {}},
     false,
     "sweepreport: 3 clients, no findings: every client finished and found nothing",
     0},
    {"one_shared_set_read_alike",
     {plus(band(2), {12, 0})},
     false,
     "sweepreport: 3 clients, 21 findings, each seen by all: every client saw the same",
     SAME},
    {"one_stray_block_on_one_client",
     {{}, {{5, 2}}, {}},
     false,
     "sweepreport: 3 clients, 1 finding (0 seen by all, 1 by some): the clients disagree",
     DISAGREE},
    {"one_audit_stopped",
     {band(1), band(1), band(1)},
     true,
     "sweepreport: 3 clients, 20 findings, each seen by all: 1 client did not finish",
     DISAGREE},
};

class Verdicts : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdicts, AreTheLastLineAndTheStatus)
{
    const verdict_case& c = GetParam();
    kit::temp_dir dir;
    std::vector<std::string> args;
    const std::string shared = c.sets.size() == 1 ? audited(dir, "shared", c.sets[0]) : "";
    for (int k = 1; k <= 3; ++k) {
        std::string log = shared.empty() ? audited(dir, "c" + std::to_string(k), c.sets[k - 1]) : shared;
        // A stopped audit writes no summary.
        if (k == 3 && c.last_unfinished)
            log.resize(log.rfind('\n', log.size() - 2) + 1);
        args.push_back(dir / ("c" + std::to_string(k) + ".json"));
        kit::write_file(args.back(), log);
    }
    kit::result r = kit::run_kit("sweepreport", args);
    ASSERT_FALSE(split_lines(r.out).empty());
    EXPECT_EQ(split_lines(r.out).back(), c.last_line) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    if (c.last_unfinished) {
        EXPECT_NE(r.out.find("\nc3: did not finish: 20 findings, and no summary\n"), std::string::npos)
            << r.out;
    }
}

std::string verdict_name(const testing::TestParamInfo<verdict_case>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Report, Verdicts, testing::ValuesIn(VERDICTS), verdict_name);

// Logs that are not what they should be. Each case has the three good
// logs of DIR/c1.json ... c3.json (a band at block 1, and c2 block 3 of
// file 7 besides) to spoil, and names the logs to give; "DIR" stands for the
// test's directory in the arguments and in what is expected on standard
// error.
struct input_case {
    const char* label;
    std::function<void(const std::string& dir)> spoil;
    std::vector<std::string> logs;
    std::string err;
    std::string last_line; // of standard output; empty: no output
    int status;
};

void PrintTo(const input_case& c, std::ostream* os)
{
    *os << c.label;
}

const std::string THREE_CLIENTS = "sweepreport: 3 clients, 21 findings (20 seen by all, 1 by some): ";

const std::vector<input_case> INPUTS = {
    {"truncated_last_line",
     [](const std::string& dir) { fs::resize_file(dir + "/c3.json", fs::file_size(dir + "/c3.json") - 10); },
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json"},
     "sweepreport: DIR/c3.json: line 21: cut short, not a whole JSON object\n",
     THREE_CLIENTS + "the clients disagree; 1 client did not finish; 1 line of the logs not read",
     DISAGREE},
    {"text_not_json",
     [](const std::string& dir) {
         kit::run_options there;
         there.cwd = dir;
         kit::result r = kit::run_kit("sweepaudit", {"--files", "2", "c3/f"}, there);
         kit::write_file(dir + "/c3.json", r.out);
     },
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json"},
     "sweepreport: DIR/c3.json: line 1: not a JSON object, tagged or not: c3/f0: bad block 1 (1): marker\n"
     "sweepreport: DIR/c3.json: line 2: not a JSON object, tagged or not: c3/f1: bad block 1 (1): marker\n"
     // Of a long line, the first 80 bytes.
     "sweepreport: DIR/c3.json: line 3: not a JSON object, tagged or not: sweepaudit: 2 names, 2 files read, 8 "
     "blocks, 2 bad blocks, 0 unreadable blocks, \n",
     "sweepreport: 3 clients, 21 findings (0 seen by all, 21 by some): the clients disagree; 1 client did not "
     "finish; 3 lines of the logs not read",
     DISAGREE},
    {"empty_file",
     [](const std::string& dir) { kit::write_file(dir + "/c3.json", ""); },
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json"},
     "sweepreport: DIR/c3.json: empty, not one line of an audit\n",
     "sweepreport: 3 clients, 21 findings (0 seen by all, 21 by some): the clients disagree; 1 client did not finish",
     DISAGREE},
    {"missing_file",
     [](const std::string& dir) { fs::remove(dir + "/c3.json"); },
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json"},
     "sweepreport: DIR/c3.json: read: No such file or directory\n",
     "sweepreport: 2 clients, 21 findings (20 seen by all, 1 by some): the clients disagree; 1 log not read",
     DISAGREE},
    {"only_missing_files",
     [](const std::string&) {},
     {"DIR/none.json", "DIR/other.json"},
     "sweepreport: DIR/none.json: read: No such file or directory\n"
     "sweepreport: DIR/other.json: read: No such file or directory\n"
     "sweepreport: no log could be read\n",
     "",
     2},
    {"a_directory",
     [](const std::string&) {},
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json", "DIR/c1"},
     "sweepreport: DIR/c1: read: Is a directory\n",
     THREE_CLIENTS + "the clients disagree; 1 log not read",
     DISAGREE},
    {"only_a_directory",
     [](const std::string&) {},
     {"DIR/c1"},
     "sweepreport: DIR/c1: read: Is a directory\n"
     "sweepreport: no log could be read\n",
     "",
     2},
    // No line of an audit is that long: what is not one costs no memory,
    // however long it goes on.
    {"an_overlong_line",
     [](const std::string& dir) {
         kit::write_file(dir + "/c3.json",
                         std::string(100000, 'x') + "\n" + kit::read_file(dir + "/c3.json"));
     },
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json"},
     "sweepreport: DIR/c3.json: line 1: longer than 65536 bytes, no line of an audit\n",
     THREE_CLIENTS + "the clients disagree; 1 line of the logs not read",
     DISAGREE},
    // Blocks no file can have, as a hostile or garbled log may claim: the
    // line is left out rather than summed into the map.
    {"blocks_past_any_file",
     [](const std::string& dir) {
         kit::write_file(
             dir + "/c3.json",
             "{\"kind\":\"bad\",\"index\":4,\"first\":9223372036854775000,\"count\":"
             "9223372036854775000,\"cause\":\"marker\"}\n"
             "{\"kind\":\"read_error\",\"index\":5,\"block\":0,\"count\":-4,\"errno\":\"EIO\"}\n" +
                 kit::read_file(dir + "/c3.json"));
     },
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json"},
     "sweepreport: DIR/c3.json: line 1: not a finding of sweepaudit --json (first 9223372036854775000: out of the "
     "range of any file)\n"
     "sweepreport: DIR/c3.json: line 2: not a finding of sweepaudit --json (count -4: out of the range of any "
     "file)\n",
     THREE_CLIENTS + "the clients disagree; 2 lines of the logs not read",
     DISAGREE},
    {"same_client_twice",
     [](const std::string&) {},
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json", "DIR/c2.json"},
     "sweepreport: DIR/c2.json: line 1: client c2 is in DIR/c2.json already; its lines here are left out\n",
     THREE_CLIENTS + "the clients disagree; 22 lines of the logs not read",
     DISAGREE},
    {"same_client_twice_in_one_log",
     [](const std::string& dir) {
         kit::write_file(dir + "/c3.json",
                         kit::read_file(dir + "/c3.json") + kit::read_file(dir + "/c3.json"));
     },
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json"},
     "sweepreport: DIR/c3.json: line 22: client c3 again after its summary at line 21; its lines from here are "
     "left out\n",
     THREE_CLIENTS + "the clients disagree; 21 lines of the logs not read",
     DISAGREE},
};

class Inputs : public testing::TestWithParam<input_case> {};

TEST_P(Inputs, AreToldAndLeftOutAndTheAccountGoesOn)
{
    const input_case& c = GetParam();
    kit::temp_dir dir;
    for (int k = 1; k <= 3; ++k)
        kit::write_file(dir / ("c" + std::to_string(k) + ".json"),
                        audited(dir, "c" + std::to_string(k), k == 2 ? plus(band(1), {7, 3}) : band(1)));
    c.spoil(dir.path());
    const std::vector<std::string> args = in_dir(c.logs, dir);
    kit::result r = kit::run_kit("sweepreport", args);
    EXPECT_EQ(r.err, replace_all(c.err, "DIR", dir.path()));
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> out = split_lines(r.out);
    EXPECT_EQ(out.empty() ? "" : out.back(), c.last_line) << r.out;
}

std::string input_name(const testing::TestParamInfo<input_case>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Report, Inputs, testing::ValuesIn(INPUTS), input_name);

// The command line (--help, --version and wrong options are tested with the
// kit's other programs that take options, in tests/options), and what it
// does with streams and files that fail it.
struct command_case {
    const char* label;
    std::vector<std::string> args; // "DIR" stands for the test's directory
    kit::run_options options;
    std::string out; // a prefix of standard output
    std::string err;
    int status;
};

void PrintTo(const command_case& c, std::ostream* os)
{
    *os << c.label;
}

kit::run_options closed(int fd)
{
    kit::run_options o;
    o.closed_fds = {fd};
    return o;
}

kit::run_options to_file(const std::string& path)
{
    kit::run_options o;
    o.stdout_path = path;
    return o;
}

const std::string ACCOUNT_END =
    "sweepreport: 1 client, 20 findings, each seen by all: every client saw the same\n";

const std::vector<command_case> COMMANDS = {
    {"no_log", {}, {}, "", "usage: sweepreport [--json] [--html FILE] <log>...\n", 1},
    {"only_options",
     {"--json", "--html", "DIR/page.html"},
     {},
     "",
     "usage: sweepreport [--json] [--html FILE] <log>...\n",
     1},
    {"html_without_file",
     {"--html"},
     {},
     "",
     "sweepreport: --html: needs a value; try 'sweepreport --help'\n",
     1},
    // Options go before the logs; a log named like an option follows "--".
    {"double_dash", {"--", "DIR/c1.json"}, {}, "c1: 20 names", "", SAME},
    {"html_option_with_equals", {"--html=DIR/page.html", "DIR/c1.json"}, {}, "c1: 20 names", "", SAME},
    {"closed_stdout",
     {"DIR/c1.json"},
     closed(1),
     "",
     "sweepreport: could not write every report: Bad file descriptor\n",
     3},
    {"full_disk",
     {"DIR/c1.json"},
     to_file("/dev/full"),
     "",
     "sweepreport: could not write every report: No space left on device\n",
     3},
    {"closed_stderr", {"DIR/c1.json", "DIR/none.json"}, closed(2), "c1: 20 names", "", DISAGREE},
    {"html_in_no_directory",
     {"--html", "DIR/none/page.html", "DIR/c1.json"},
     {},
     "c1: 20 names",
     "sweepreport: DIR/none/page.html: write: No such file or directory\n",
     3},
};

class Commands : public testing::TestWithParam<command_case> {};

TEST_P(Commands, GiveTheirOutputErrorsAndStatus)
{
    const command_case& c = GetParam();
    kit::temp_dir dir;
    kit::write_file(dir / "c1.json", audited(dir, "c1", band(1)));
    const std::vector<std::string> args = in_dir(c.args, dir);
    kit::result r = kit::run_kit("sweepreport", args, c.options);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    if (c.out.empty()) {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, replace_all(c.err, "DIR", dir.path()));
    EXPECT_EQ(r.status, c.status);
    if (c.status == SAME || c.status == DISAGREE) {
        EXPECT_TRUE(r.out.ends_with(c.status == SAME ? ACCOUNT_END : "1 log not read\n")) << r.out;
    }
}

std::string command_name(const testing::TestParamInfo<command_case>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Report, Commands, testing::ValuesIn(COMMANDS), command_name);

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename());
    return names;
}

// Where the page goes: only over nothing or over a page of its own, never
// over a log, whatever the name, nor over anything that is not a plain
// file. Refused before a log is read, so that `--html *.json` neither loses
// the first log nor gives an account without it. "DIR" stands for the
// test's directory, which holds the logs c1.json and c2.json, old.html (an
// earlier page), link.html (a second name of c1.json), sym.html (a
// symbolic link to old.html), empty.html (empty) and fifo (a FIFO).
struct target_case {
    const char* label;
    std::vector<std::string> args;
    std::string page; // the file --html names, whose bytes are checked
    bool replaced;    // it is a new page afterwards; else its bytes are as they were
    std::string err;
    int status;
};

void PrintTo(const target_case& c, std::ostream* os)
{
    *os << c.label;
}

const std::string NOT_REPLACED = "; not replaced\n";

const std::vector<target_case> TARGETS = {
    {"earlier_page", {"--html", "DIR/old.html", "DIR/c1.json"}, "DIR/old.html", true, "", SAME},
    {"log_for_the_page",
     {"--html", "DIR/c1.json", "DIR/c2.json"},
     "DIR/c1.json",
     false,
     "sweepreport: DIR/c1.json: not a page of sweepreport" + NOT_REPLACED,
     1},
    {"page_among_the_logs",
     {"--html", "DIR/old.html", "DIR/old.html", "DIR/c1.json"},
     "DIR/old.html",
     false,
     "sweepreport: DIR/old.html: the same file as the log DIR/old.html" + NOT_REPLACED,
     1},
    {"second_name_of_a_log",
     {"--html", "DIR/link.html", "DIR/c1.json"},
     "DIR/c1.json",
     false,
     "sweepreport: DIR/link.html: the same file as the log DIR/c1.json" + NOT_REPLACED,
     1},
    {"empty_file",
     {"--html", "DIR/empty.html", "DIR/c1.json"},
     "DIR/empty.html",
     false,
     "sweepreport: DIR/empty.html: not a page of sweepreport" + NOT_REPLACED,
     1},
    {"symbolic_link",
     {"--html", "DIR/sym.html", "DIR/c1.json"},
     "DIR/old.html",
     false,
     "sweepreport: DIR/sym.html: a symbolic link, not a page of sweepreport" + NOT_REPLACED,
     1},
    {"directory",
     {"--html", "DIR", "DIR/c1.json"},
     "DIR/old.html",
     false,
     "sweepreport: DIR: a directory, not a page of sweepreport" + NOT_REPLACED,
     1},
    {"fifo",
     {"--html", "DIR/fifo", "DIR/c1.json"},
     "DIR/old.html",
     false,
     "sweepreport: DIR/fifo: a FIFO, not a page of sweepreport" + NOT_REPLACED,
     1},
    {"device",
     {"--html", "/dev/null", "DIR/c1.json"},
     "DIR/old.html",
     false,
     "sweepreport: /dev/null: a character device, not a page of sweepreport" + NOT_REPLACED,
     1},
    {"empty_value_with_equals",
     {"--html=", "DIR/c1.json"},
     "DIR/old.html",
     false,
     "sweepreport: --html: needs a value; try 'sweepreport --help'\n",
     1},
    {"empty_value",
     {"--html", "", "DIR/c1.json"},
     "DIR/old.html",
     false,
     "sweepreport: --html: needs a value; try 'sweepreport --help'\n",
     1},
};

class Targets : public testing::TestWithParam<target_case> {};

TEST_P(Targets, AreReplacedOnlyWhenAnEarlierPage)
{
    const target_case& c = GetParam();
    kit::temp_dir dir;
    kit::write_file(dir / "c1.json", audited(dir, "c1", band(1)));
    kit::write_file(dir / "c2.json", audited(dir, "c2", band(2)));
    ASSERT_EQ(kit::run_kit("sweepreport", {"--html", dir / "old.html", dir / "c2.json"}).status, SAME);
    ASSERT_EQ(::link((dir / "c1.json").c_str(), (dir / "link.html").c_str()), 0);
    ASSERT_EQ(::symlink("old.html", (dir / "sym.html").c_str()), 0);
    kit::write_file(dir / "empty.html", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string page = replace_all(c.page, "DIR", dir.path());
    const std::string before = kit::read_file(page);
    const std::vector<std::string> args = in_dir(c.args, dir);
    kit::result r = kit::run_kit("sweepreport", args, kit::with_deadline());
    EXPECT_EQ(r.err, replace_all(c.err, "DIR", dir.path()));
    EXPECT_EQ(r.status, c.status);
    const std::string after = kit::read_file(page);
    if (c.replaced) {
        EXPECT_TRUE(r.out.ends_with(ACCOUNT_END)) << r.out;
        EXPECT_TRUE(after.starts_with("<!DOCTYPE html>\n<!-- written by sweepreport --html")) << after;
        EXPECT_NE(after.find("<tr><td>c1</td>"), std::string::npos);
        EXPECT_EQ(after.find("<tr><td>c2</td>"), std::string::npos);
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(after, before);
    }
    // Nothing is left beside the page.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"c1", "c1.json", "c2", "c2.json", "empty.html",
                                                           "fifo", "link.html", "old.html", "sym.html"}));
}

std::string target_name(const testing::TestParamInfo<target_case>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Report, Targets, testing::ValuesIn(TARGETS), target_name);

// A page that cannot be written whole leaves the earlier one as it was: a
// real write that fails, past the file-size limit of the run.
TEST(ReportPage, ThatFailsLeavesTheEarlierPage)
{
    kit::temp_dir dir;
    kit::write_file(dir / "c1.json", audited(dir, "c1", band(1)));
    kit::write_file(dir / "c2.json", audited(dir, "c2", band(2)));
    ASSERT_EQ(kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "c2.json"}).status, SAME);
    const std::string before = kit::read_file(dir / "page.html");
    ASSERT_GT(before.size(), 4096u);
    kit::run_options limited;
    limited.file_size_limit = 4096;
    kit::result r = kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "c1.json"}, limited);
    EXPECT_EQ(r.err, "sweepreport: " + dir / "page.html" + ": write: File too large\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.out.ends_with(ACCOUNT_END)) << r.out;
    EXPECT_EQ(kit::read_file(dir / "page.html"), before);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"c1", "c1.json", "c2", "c2.json", "page.html"}));
}

// A log is anyone's text: a cause and a client tag that carry markup are
// shown on the page as text, in the map and its legend as in the lists.
TEST(ReportPage, ShowsMarkupFromALogAsText)
{
    kit::temp_dir dir;
    const std::string cause = "\"><script>alert(1)</script>";
    kit::write_file(dir / "a.json",
                    "<script>x</script>: {\"kind\":\"bad\",\"index\":1,\"first\":0,\"count\":1,"
                    "\"cause\":\"\\\"><script>alert(1)</script>\"}\n"
                    "<script>x</script>: {\"kind\":\"summary\",\"names\":2,\"files\":2,"
                    "\"blocks\":2}\n");
    kit::result r = kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "a.json"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, SAME);
    const std::string page = kit::read_file(dir / "page.html");
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</span>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>&lt;script&gt;x&lt;/script&gt;</td>"), std::string::npos) << page;
    EXPECT_NE(r.out.find(": " + cause + ": file 1\n"), std::string::npos) << r.out;
}

// A read that failed once and gave its blocks on a second try has a colour
// of its own, in the map and its legend, apart from blocks that stay
// unreadable; so has a cause found only in a file longer than most.
TEST(ReportPage, ColoursAnIntermittentReadErrorApart)
{
    kit::temp_dir dir;
    kit::write_file(dir / "a.json",
                    "{\"kind\":\"intermittent\",\"index\":2,\"name\":\"f2\",\"block\":0,\"count\":4,"
                    "\"errno\":\"EIO\"}\n"
                    "{\"kind\":\"read_error\",\"index\":3,\"name\":\"f3\",\"first\":1,\"count\":1,"
                    "\"errno\":\"EIO\"}\n"
                    "{\"kind\":\"length\",\"index\":4,\"name\":\"f4\",\"blocks\":900,\"expected\":4}\n"
                    "{\"kind\":\"bad\",\"index\":4,\"name\":\"f4\",\"first\":800,\"count\":1,"
                    "\"cause\":\"zeros\"}\n"
                    "{\"kind\":\"summary\",\"names\":5,\"files\":5,\"blocks\":916}\n");
    kit::result r = kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "a.json"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, SAME);
    const std::string page = kit::read_file(dir / "page.html");
    for (const char* shown :
         {"<rect class=\"cell t-intermittent\" data-file=\"2\" data-block=\"0\"",
          "<rect class=\"cell t-unreadable\" data-file=\"3\" data-block=\"1\"",
          "<span><i class=\"t-intermittent\"></i>intermittent</span>",
          "<span><i class=\"t-unreadable\"></i>unreadable</span>",
          "<span><i class=\"t-zeros\"></i>zeros</span>", ".t-intermittent { fill: #7f7f7f;"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
}

// A summary's numbers as large as JSON has them: the map is sized from
// them without a sum that overflows, and never for more names than a set has.
TEST(ReportPage, SizesItsMapFromTheLargestNumbersOfASummary)
{
    kit::temp_dir dir;
    kit::write_file(
        dir / "a.json",
        "{\"kind\":\"summary\",\"names\":1099511627776,\"files\":2,\"blocks\":9223372036854775807}\n");
    kit::result r = kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "a.json"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string page = kit::read_file(dir / "page.html");
    EXPECT_NE(page.find("data-files=\"1000\" data-blocks=\"4611686018427387904\""), std::string::npos)
        << page;
}

// The page in a real browser: Debian's chromium, headless, with a profile
// of its own in the test's directory and nothing fetched. The map's marked
// cells, read back from the DOM it built, are exactly the damaged blocks,
// and those only some clients saw are exactly the hollow ones.
struct cell {
    std::string file;
    std::string block;
    std::string cause;
    bool some;
    auto operator<=>(const cell&) const = default;
};

std::ostream& operator<<(std::ostream& os, const cell& c)
{
    return os << "file " << c.file << " block " << c.block << " " << c.cause << (c.some ? " some" : "");
}

std::vector<std::string> chromium(const kit::temp_dir& dir, const std::vector<std::string>& what)
{
    std::vector<std::string> argv{"/usr/bin/env",      "HOME=" + dir / "home", "/usr/bin/timeout", "120",
                                  "/usr/bin/chromium", "--headless",           "--disable-gpu"};
    // Chromium's sandbox refuses to run as root.
    if (::geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.insert(argv.end(),
                {"--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + dir / "profile"});
    argv.insert(argv.end(), what.begin(), what.end());
    return argv;
}

TEST(ReportPage, MarksExactlyTheDamagedBlocksInABrowser)
{
    if (::access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/chromium (tools/deps --test installs chromium)";
    kit::temp_dir dir;
    fs::create_directory(dir / "home");
    // A band at block 1 across the set, a patch over blocks 2-3 of files
    // 10-12, seen by all; one stray block seen by c2 alone, and one file
    // that c3 alone finds missing.
    std::vector<damage> common = band(1);
    for (int f = 10; f <= 12; ++f)
        for (int b = 2; b <= 3; ++b)
            common.push_back({f, b});
    std::vector<std::string> logs;
    for (int k = 1; k <= 3; ++k) {
        const std::string name = "c" + std::to_string(k);
        if (k == 3) {
            fs::create_directories(dir / name);
            kit::write_patterned(dir / name + "/f15", BLOCKS);
        }
        logs.push_back(dir / (name + ".json"));
        std::string log = audited(dir, name, k == 2 ? plus(common, {7, 0}) : common);
        kit::write_file(logs.back(), log);
    }
    // c3's file 15 goes before its audit: audited() made the set afresh.
    fs::remove(dir / "c3/f15");
    kit::result audit =
        kit::run_kit("sweepaudit", {"--json", "--files", std::to_string(FILES), dir / "c3/f"});
    kit::write_file(logs.back(), audit.out);

    std::vector<std::string> args{"--html", dir / "page.html"};
    args.insert(args.end(), logs.begin(), logs.end());
    kit::result r = kit::run_kit("sweepreport", args);
    ASSERT_EQ(r.status, DISAGREE) << r.err;

    kit::result dom = kit::run(chromium(dir, {"--dump-dom", "file://" + dir / "page.html"}));
    ASSERT_EQ(dom.status, 0) << dom.err;
    std::set<cell> shown;
    const std::regex rect(
        R"re(<rect class="cell t-([a-z]+)( some)?" data-file="([0-9]+)" data-block="([a-z0-9]+)")re");
    for (std::sregex_iterator m(dom.out.begin(), dom.out.end(), rect), end; m != end; ++m)
        shown.insert({(*m)[3], (*m)[4], (*m)[1], (*m)[2].matched});
    std::set<cell> damaged;
    for (const damage& d : common)
        damaged.insert({std::to_string(d.file), std::to_string(d.block), "marker", false});
    // c2 saw blocks 0-1 of file 7 as one run, the others block 1 alone:
    // block 1 is still seen by all.
    damaged.insert({"7", "0", "marker", true});
    // c3 found no file 15, and so no block of it.
    damaged.insert({"15", "file", "file", true});
    damaged.erase({"15", "1", "marker", false});
    damaged.insert({"15", "1", "marker", true});
    EXPECT_EQ(shown, damaged);
    EXPECT_NE(dom.out.find(">3 clients, 22 findings (18 seen by all, 4 by some): the clients disagree<"),
              std::string::npos)
        << r.out;
    // Under the map, the clients and where they disagree.
    for (const char* row : {"<tr><td>c1</td><td>", "<tr><td>c2</td><td>", "<tr><td>c3</td><td>"})
        EXPECT_NE(dom.out.find(row), std::string::npos) << row;
    EXPECT_NE(dom.out.find("<li>seen by 1 of 3: c2: <code>bad blocks 0-1 (2): marker</code>: file 7</li>"),
              std::string::npos);
    EXPECT_NE(dom.out.find("<li>seen by 1 of 3: c3: <code>missing</code>: file 15</li>"), std::string::npos);
    EXPECT_EQ(dom.out.find("<script"), std::string::npos);
    EXPECT_EQ(dom.out.find("http://"), dom.out.find("http://www.w3.org/2000/svg"))
        << "the page fetches nothing";

    kit::result shot = kit::run(chromium(
        dir, {"--screenshot=" + dir / "map.png", "--window-size=1000,900", "file://" + dir / "page.html"}));
    ASSERT_EQ(shot.status, 0) << shot.err;
    EXPECT_TRUE(kit::read_file(dir / "map.png").starts_with("\x89PNG\r\n\x1a\n"));
}

// The cells of one map of the page as the browser built it: "map" (every
// finding), "shares" (the disagreements alone) or "longer" (files longer
// than most).
std::string map_of(const std::string& dom, const std::string& id)
{
    const std::size_t from = dom.find("<svg id=\"" + id + "\"");
    if (from == std::string::npos)
        return "";
    return dom.substr(from, dom.find("</svg>", from) - from);
}

std::set<cell> cells_of(const std::string& map)
{
    std::set<cell> shown;
    const std::regex rect(
        R"re(<rect class="cell t-([a-z]+)( some)?" data-file="([0-9]+)" data-block="([a-z0-9]+)")re");
    for (std::sregex_iterator m(map.begin(), map.end(), rect), end; m != end; ++m)
        shown.insert({(*m)[3], (*m)[4], (*m)[1], (*m)[2].matched});
    return shown;
}

// A cell of the map of disagreements: how many clients saw damage there,
// and whether all did, not alike.
struct share {
    std::string file;
    std::string block;
    std::string seen;
    std::string of;
    bool unalike;
    auto operator<=>(const share&) const = default;
};

std::ostream& operator<<(std::ostream& os, const share& s)
{
    return os << "file " << s.file << " block " << s.block << " seen by " << s.seen << " of " << s.of
              << (s.unalike ? " unalike" : "");
}

std::set<share> shares_of(const std::string& map)
{
    std::set<share> shown;
    const std::regex rect(
        R"re(<rect class="share( unalike)?" data-file="([0-9]+)" data-block="([a-z0-9]+)" data-seen="([0-9]+)" data-of="([0-9]+)")re");
    for (std::sregex_iterator m(map.begin(), map.end(), rect), end; m != end; ++m)
        shown.insert({(*m)[2], (*m)[3], (*m)[4], (*m)[5], (*m)[1].matched});
    return shown;
}

// Disagreement drawn as such: of many clients, one that saw block 3 of
// file 7 damaged and all but one that did are told apart at a glance (the
// look is checked on screenshots; here, the share each cell carries), and
// clients that saw different damage in one block are not drawn as all
// seeing it. Every client also sees the band at block 1, alike.
struct share_case {
    const char* label;
    int clients;
    int others; // how many of them (the first) saw block 3 of file 7 marked
    bool zeros; // and the rest saw it zeroed, rather than whole
    const char* cause;
    const char* seen;
};

void PrintTo(const share_case& c, std::ostream* os)
{
    *os << c.label;
}

const std::vector<share_case> SHARES = {
    {"one_of_64", 64, 1, false, "marker", "1"},  {"all_but_one_of_64", 64, 63, false, "marker", "63"},
    {"one_of_3", 3, 1, false, "marker", "1"},    {"two_of_3", 3, 2, false, "marker", "2"},
    {"causes_differ", 3, 1, true, "mixed", "3"},
};

class Shares : public testing::TestWithParam<share_case> {};

TEST_P(Shares, AreDrawnByHowManyClientsSawDamage)
{
    if (::access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/chromium (tools/deps --test installs chromium)";
    const share_case& c = GetParam();
    kit::temp_dir dir;
    fs::create_directory(dir / "home");
    const std::string other = audited(dir, "other", plus(band(1), {7, 3}));
    const std::string rest =
        audited(dir, "rest", band(1), c.zeros ? std::vector<damage>{{7, 3}} : std::vector<damage>{});
    std::vector<std::string> logs;
    std::vector<std::string> tags;
    for (int k = 0; k < c.clients; ++k) {
        logs.push_back(k < c.others ? other : rest);
        tags.push_back("node" + std::string(k < 9 ? "0" : "") + std::to_string(k + 1) + ": ");
    }
    kit::write_file(dir / "audit.log", merged(logs, tags));
    kit::result r = kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "audit.log"});
    ASSERT_EQ(r.status, DISAGREE) << r.err;
    kit::result dom = kit::run(chromium(dir, {"--dump-dom", "file://" + dir / "page.html"}));
    ASSERT_EQ(dom.status, 0) << dom.err;

    std::set<cell> damaged;
    for (const damage& d : band(1))
        damaged.insert({std::to_string(d.file), std::to_string(d.block), "marker", false});
    damaged.insert({"7", "3", c.cause, true});
    EXPECT_EQ(cells_of(map_of(dom.out, "map")), damaged);
    const std::set<share> apart = {{"7", "3", c.seen, std::to_string(c.clients), c.zeros}};
    EXPECT_EQ(shares_of(map_of(dom.out, "shares")), apart);
}

std::string share_name(const testing::TestParamInfo<share_case>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Report, Shares, testing::ValuesIn(SHARES), share_name);

// One file far longer than the rest does not squash them into a column:
// the map is as wide as most files are long, and the long file has a row
// of its own under it, drawn to its own scale.
TEST(ReportPage, DrawsALongerFileApart)
{
    if (::access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/chromium (tools/deps --test installs chromium)";
    kit::temp_dir dir;
    fs::create_directory(dir / "home");
    audited(dir, "c1", band(1));
    kit::write_patterned(dir / "c1/f5", 2000);
    for (const char* block : {"1", "1500"})
        ASSERT_EQ(kit::run_kit("corrupt", {dir / "c1/f5", block}).status, 0);
    kit::result audit =
        kit::run_kit("sweepaudit", {"--json", "--files", std::to_string(FILES), dir / "c1/f"});
    ASSERT_EQ(audit.status, SAME) << audit.err;
    kit::write_file(dir / "c1.json", audit.out);
    kit::result r = kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "c1.json"});
    ASSERT_EQ(r.status, SAME) << r.err;
    kit::result dom = kit::run(chromium(dir, {"--dump-dom", "file://" + dir / "page.html"}));
    ASSERT_EQ(dom.status, 0) << dom.err;

    const std::string map = map_of(dom.out, "map");
    EXPECT_NE(map.find("data-blocks=\"4\" data-files-per-row=\"1\" data-blocks-per-cell=\"1\""),
              std::string::npos)
        << map.substr(0, 300);
    std::set<cell> damaged;
    for (const damage& d : band(1))
        damaged.insert({std::to_string(d.file), std::to_string(d.block), "marker", false});
    damaged.insert({"5", "file", "file", false});
    EXPECT_EQ(cells_of(map), damaged);
    // 2000 blocks in 100 columns of 20.
    const std::string longer = map_of(dom.out, "longer");
    EXPECT_NE(longer.find("data-files=\"1\" data-blocks=\"2000\" data-files-per-row=\"1\" "
                          "data-blocks-per-cell=\"20\""),
              std::string::npos)
        << longer.substr(0, 300);
    EXPECT_EQ(cells_of(longer),
              (std::set<cell>{{"5", "0", "marker", false}, {"5", "1500", "marker", false}}));
}

} // namespace
