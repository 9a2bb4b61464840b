// sweepreport on real audits: sets damaged by corrupt and audited by
// sweepaudit --json, one per "client", merged as each engine tags them; the
// verdicts and their statuses; input that is cut short, not JSON, empty,
// missing or twice the same client; and the page, read back from a real
// browser.
#include "kit.hpp"
#include "markdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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
                    const std::vector<damage>& zeroed = {}, int audited_files = FILES)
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
    kit::result r = kit::run_kit("sweepaudit", {"--json", "--files", std::to_string(audited_files), prefix});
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
    EXPECT_EQ(
        lines.back(),
        R"({"kind":"verdict","clients":3,"finished":3,"findings":21,"seen_by_all":20,"seen_by_some":1,)"
        R"("all_reached":true,"not_in_logs":0,"not_expected":0,"not_held":0,"fewer_names":0,"unread_logs":0,"unread_lines":0,)"
        R"("verdict":"disagree","status":7})");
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

// A client whose audit went through fewer names (--files 10) finished, and
// never read the files past them: the others' findings there are not
// findings it missed, and the account says it is not whole for that client
// instead of saying the clients disagree.
TEST(Report, AClientOfFewerNamesIsNotADisagreement)
{
    kit::temp_dir dir;
    std::vector<std::string> logs;
    for (int k = 1; k <= 3; ++k) {
        logs.push_back(dir / ("c" + std::to_string(k) + ".json"));
        kit::write_file(logs.back(), audited(dir, "c" + std::to_string(k), band(1), {}, k == 3 ? 10 : FILES));
    }
    kit::result r = kit::run_kit("sweepreport", logs);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, DISAGREE);
    EXPECT_EQ(r.out, "c1: 20 names, 20 files read, 80 blocks, 20 bad blocks, 0 unreadable blocks, 20 findings\n"
                     "c2: 20 names, 20 files read, 80 blocks, 20 bad blocks, 0 unreadable blocks, 20 findings\n"
                     "c3: 10 names, 10 files read, 40 blocks, 10 bad blocks, 0 unreadable blocks, 10 findings; "
                     "10 of 20 names gone through\n"
                     "seen by all that reached them: 20 findings\n"
                     "seen by all 3: bad block 1 (1): marker: files 0-9 (10)\n"
                     "seen by all 2 that reached it: bad block 1 (1): marker: files 10-19 (10)\n"
                     "sweepreport: 3 clients, 20 findings, each seen by all that reached it: 1 client went "
                     "through fewer names\n");

    logs.insert(logs.begin(), "--json");
    kit::result j = kit::run_kit("sweepreport", logs);
    EXPECT_EQ(split_lines(j.out).back(),
              R"({"kind":"verdict","clients":3,"finished":3,"findings":20,"seen_by_all":20,"seen_by_some":0,)"
              R"("all_reached":false,"not_in_logs":0,"not_expected":0,"not_held":0,"fewer_names":1,"unread_logs":0,)"
              R"("unread_lines":0,"verdict":"incomplete","status":7})");
}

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
        EXPECT_NE(
            r.out.find(
                "\nc3: did not finish: 20 findings, and no summary; at least 19 of 20 names gone through\n"),
            std::string::npos)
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
     "sweepreport: 3 clients, 21 findings (20 seen by all that reached them, 1 by some): the clients disagree; 1 "
     "client did not finish; 3 lines of the logs not read",
     DISAGREE},
    {"empty_file",
     [](const std::string& dir) { kit::write_file(dir + "/c3.json", ""); },
     {"DIR/c1.json", "DIR/c2.json", "DIR/c3.json"},
     "sweepreport: DIR/c3.json: empty, not one line of an audit\n",
     "sweepreport: 3 clients, 21 findings (20 seen by all that reached them, 1 by some): the clients disagree; 1 "
     "client did not finish",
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

// Logs written as sweepaudit --json writes them, each line by hand, for the
// account's own judgement: what a summary holds against the lines, who was
// expected, how far an audit that stopped got, what a block holds, runs of
// two lengths, and input a hostile log may hold. "DIR" stands for the
// test's directory in the arguments and in what is expected.
std::string summary_line(int names, int bad_blocks, int findings)
{
    return R"({"kind":"summary","names":)" + std::to_string(names) + R"(,"files":)" + std::to_string(names) +
           R"(,"blocks":)" + std::to_string(4 * names) + R"(,"bad_blocks":)" + std::to_string(bad_blocks) +
           R"(,"unreadable_blocks":0,"findings":)" + std::to_string(findings) + "}\n";
}

// A bad run of file index, named under the client's own prefix; more are
// the keys after its cause.
std::string bad_line(int index, int first, int count, const std::string& cause, const std::string& more = "")
{
    return R"({"kind":"bad","index":)" + std::to_string(index) + R"(,"name":"f)" + std::to_string(index) +
           R"(","first":)" + std::to_string(first) + R"(,"count":)" + std::to_string(count) +
           R"(,"cause":")" + cause + "\"" + more + "}\n";
}

// Block 1 of files from to to - 1, bad with the marker.
std::string band_lines(int from, int to)
{
    std::string out;
    for (int i = from; i < to; ++i)
        out += bad_line(i, 1, 1, "marker");
    return out;
}

// Two clients a and b that each found one bad block 5 of file 3, with what
// each says it holds.
std::vector<std::pair<std::string, std::string>> two_saw(const std::string& cause, const std::string& a,
                                                         const std::string& b)
{
    return {{"a.json", bad_line(3, 5, 1, cause, a) + summary_line(10, 1, 1)},
            {"b.json", bad_line(3, 5, 1, cause, b) + summary_line(10, 1, 1)}};
}

const std::string TWO_FINISHED =
    "a: 10 names, 10 files read, 40 blocks, 1 bad block, 0 unreadable blocks, 1 finding\n"
    "b: 10 names, 10 files read, 40 blocks, 1 bad block, 0 unreadable blocks, 1 finding\n";
const std::string TWO_DISAGREE =
    "sweepreport: 2 clients, 2 findings (0 seen by all, 2 by some): the clients disagree\n";

struct account_case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files; // name under DIR, content
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    bool small_stack = false; // run under a stack of 2 MiB
};

void PrintTo(const account_case& c, std::ostream* os)
{
    *os << c.label;
}

const std::string CLEAN_AUDIT = summary_line(20, 0, 0);
const std::string CLEAN_CLIENT =
    ": 20 names, 20 files read, 80 blocks, 0 bad blocks, 0 unreadable blocks, 0 findings\n";
const std::string BAND_CLIENT =
    ": 20 names, 20 files read, 80 blocks, 20 bad blocks, 0 unreadable blocks, 20 findings\n";

const std::vector<account_case> ACCOUNTS = {
    // Each "1 finding", and not one finding line: not clean.
    {"summaries_without_their_findings",
     {{"a.json", summary_line(1, 1, 1)}, {"b.json", summary_line(1, 1, 1)}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 1 name, 1 file read, 4 blocks, 1 bad block, 0 unreadable blocks, 1 finding; its lines hold 0 findings and 0 "
     "bad blocks\n"
     "b: 1 name, 1 file read, 4 blocks, 1 bad block, 0 unreadable blocks, 1 finding; its lines hold 0 findings and 0 "
     "bad blocks\n"
     "sweepreport: 2 clients, no findings: 2 clients whose lines do not add up to their summaries\n",
     "",
     DISAGREE},
    {"a_summary_that_lost_one_of_two_findings",
     {{"a.json", bad_line(3, 5, 1, "marker") + summary_line(10, 2, 2)},
      {"b.json", bad_line(3, 5, 1, "marker") + summary_line(10, 1, 1)}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 10 names, 10 files read, 40 blocks, 2 bad blocks, 0 unreadable blocks, 2 findings; its lines hold 1 finding "
     "and 1 bad block\n"
     "b: 10 names, 10 files read, 40 blocks, 1 bad block, 0 unreadable blocks, 1 finding\n"
     "seen by all 2: 1 finding\n"
     "seen by all 2: bad block 5 (1): marker: file 3\n"
     "sweepreport: 2 clients, 1 finding, seen by all: 1 client whose lines do not add up to its summary\n",
     "",
     DISAGREE},
    // An unreadable block is a block of a finding too: a summary that
    // counts more than the read_error lines hold, or counts an intermittent
    // read's blocks as unreadable, does not add up.
    {"a_summary_with_unreadable_blocks_its_lines_do_not_hold",
     {{"a.json",
       R"({"kind":"read_error","index":3,"name":"f3","block":2,"count":1,"errno":"EIO"})"
       "\n"
       R"({"kind":"summary","names":10,"files":10,"blocks":37,"bad_blocks":0,"unreadable_blocks":3,)"
       R"("findings":1})"
       "\n"},
      {"b.json",
       R"({"kind":"intermittent","index":3,"name":"f3","block":0,"count":4,"errno":"EIO"})"
       "\n"
       R"({"kind":"summary","names":10,"files":10,"blocks":38,"bad_blocks":0,"unreadable_blocks":2,)"
       R"("findings":1})"
       "\n"}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 10 names, 10 files read, 37 blocks, 0 bad blocks, 3 unreadable blocks, 1 finding; its lines hold 1 "
     "finding, 0 bad blocks and 1 unreadable block\n"
     "b: 10 names, 10 files read, 38 blocks, 0 bad blocks, 2 unreadable blocks, 1 finding; its lines hold 1 "
     "finding, 0 bad blocks and 0 unreadable blocks\n"
     "seen by all 2: 0 findings\n"
     "seen by 1 of 2: b: intermittent read error, blocks 0-3 (4): EIO: file 3\n"
     "seen by 1 of 2: a: unreadable block 2 (1): EIO: file 3\n"
     "sweepreport: 2 clients, 2 findings (0 seen by all, 2 by some): the clients disagree; 2 clients whose "
     "lines do not add up to their summaries\n",
     "",
     DISAGREE},
    // A host whose engine failed writes nothing to the log.
    {"a_client_expected_in_no_log",
     {{"nodes", "# the cluster\nnode01\nnode02\n\n8/node03\n"},
      {"node01.json", CLEAN_AUDIT},
      {"node02.json", CLEAN_AUDIT}},
     {"--clients", "DIR/nodes", "DIR/node01.json", "DIR/node02.json"},
     "node01" + CLEAN_CLIENT + "node02" + CLEAN_CLIENT +
         "node03: expected, and in no log\n"
         "sweepreport: 3 clients, no findings: 1 client expected and in no log\n",
     "",
     DISAGREE},
    {"a_client_not_expected",
     {{"nodes", "node01\n"}, {"node01.json", CLEAN_AUDIT}, {"node02.json", CLEAN_AUDIT}},
     {"--clients=DIR/nodes", "DIR/node01.json", "DIR/node02.json"},
     "node01" + CLEAN_CLIENT + "node02" + CLEAN_CLIENT.substr(0, CLEAN_CLIENT.size() - 1) +
         "; not expected\n"
         "sweepreport: 2 clients, no findings: 1 client not expected\n",
     "",
     DISAGREE},
    {"every_client_expected_and_clean",
     {{"nodes", "node01\nnode02\n"}, {"node01.json", CLEAN_AUDIT}, {"node02.json", CLEAN_AUDIT}},
     {"--clients", "DIR/nodes", "DIR/node01.json", "DIR/node02.json"},
     "node01" + CLEAN_CLIENT + "node02" + CLEAN_CLIENT +
         "sweepreport: 2 clients, no findings: every client finished and found nothing\n",
     "",
     0},
    {"a_file_of_clients_that_names_none",
     {{"nodes", "# nobody\n\n"}, {"node01.json", CLEAN_AUDIT}},
     {"--clients", "DIR/nodes", "DIR/node01.json"},
     "",
     "sweepreport: DIR/nodes: names no client\n",
     2},
    {"a_file_of_clients_not_there",
     {{"node01.json", CLEAN_AUDIT}},
     {"--clients", "DIR/nodes", "DIR/node01.json"},
     "",
     "sweepreport: DIR/nodes: read: No such file or directory\n",
     2},
    // A host of a merged log whose only line is no JSON is a client too.
    {"a_host_whose_audit_never_ran",
     {{"audit.log", "node01: " + CLEAN_AUDIT + "node02: sh: sweepaudit: not found\n"}},
     {"DIR/audit.log"},
     "node01" + CLEAN_CLIENT +
         "node02: did not finish: 0 findings, and no summary; its first line: sh: sweepaudit: not found\n"
         "sweepreport: 2 clients, no findings: 1 client did not finish; 1 line of the logs not read\n",
     "sweepreport: DIR/audit.log: line 2: not a JSON object, tagged or not: node02: sh: sweepaudit: not found\n",
     DISAGREE},
    // Files an audit never reached are not seen by some.
    {"an_audit_cut_after_10_of_20_files",
     {{"node01.json", band_lines(0, 20) + summary_line(20, 20, 20)},
      {"node02.json", band_lines(0, 20) + summary_line(20, 20, 20)},
      {"node03.json", band_lines(0, 10)}},
     {"DIR/node01.json", "DIR/node02.json", "DIR/node03.json"},
     "node01" + BAND_CLIENT + "node02" + BAND_CLIENT +
         "node03: did not finish: 10 findings, and no summary; at least 9 of 20 names gone through\n"
         "seen by all that reached them: 20 findings\n"
         "seen by all 3: bad block 1 (1): marker: files 0-9 (10)\n"
         "seen by all 2 that reached it: bad block 1 (1): marker: files 10-19 (10)\n"
         "sweepreport: 3 clients, 20 findings, each seen by all that reached it: 1 client did not finish\n",
     "",
     DISAGREE},
    // What an audit that stopped did go through, its progress lines vouch
    // for: a finding before them that it did not see is a disagreement.
    {"progress_lines_of_an_audit_cut_short",
     {{"a.json", bad_line(150, 0, 1, "zeros") + bad_line(250, 0, 1, "zeros") + summary_line(300, 2, 2)},
      {"b.json", "{\"kind\":\"progress\",\"names\":100}\n{\"kind\":\"progress\",\"names\":200}\n"}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 300 names, 300 files read, 1200 blocks, 2 bad blocks, 0 unreadable blocks, 2 findings\n"
     "b: did not finish: 0 findings, and no summary; at least 200 of 300 names gone through\n"
     "seen by all that reached them: 1 finding\n"
     "seen by all 1 that reached it: bad block 0 (1): zeros: file 250\n"
     "seen by 1 of 2: a: bad block 0 (1): zeros: file 150\n"
     "sweepreport: 2 clients, 2 findings (1 seen by all that reached them, 1 by some): the clients disagree; 1 client "
     "did not finish\n",
     "",
     DISAGREE},
    // What two clients say a block holds is compared, and each is shown.
    {"bit_flips_in_another_word",
     two_saw("bitflips", R"(,"words":1,"bits":1,"flips":[{"block":5,"word":3,"xor":16}])",
             R"(,"words":1,"bits":1,"flips":[{"block":5,"word":7,"xor":16}])"),
     {"DIR/a.json", "DIR/b.json"},
     TWO_FINISHED +
         "seen by all 2: 0 findings\n"
         "seen by 1 of 2: a: bad block 5 (1): bitflips, 1 word, 1 bit: block 5 word 3 xor 0x00000010: file 3\n"
         "seen by 1 of 2: b: bad block 5 (1): bitflips, 1 word, 1 bit: block 5 word 7 xor 0x00000010: file 3\n" +
         TWO_DISAGREE,
     "",
     DISAGREE},
    {"bit_flips_in_another_bit",
     two_saw("bitflips", R"(,"words":1,"bits":1,"flips":[{"block":5,"word":3,"xor":16}])",
             R"(,"words":1,"bits":1,"flips":[{"block":5,"word":3,"xor":1}])"),
     {"DIR/a.json", "DIR/b.json"},
     TWO_FINISHED +
         "seen by all 2: 0 findings\n"
         "seen by 1 of 2: b: bad block 5 (1): bitflips, 1 word, 1 bit: block 5 word 3 xor 0x00000001: file 3\n"
         "seen by 1 of 2: a: bad block 5 (1): bitflips, 1 word, 1 bit: block 5 word 3 xor 0x00000010: file 3\n" +
         TWO_DISAGREE,
     "",
     DISAGREE},
    {"misplaced_holding_another_block",
     two_saw("misplaced", R"(,"holds":9)", R"(,"holds":7)"),
     {"DIR/a.json", "DIR/b.json"},
     TWO_FINISHED +
         "seen by all 2: 0 findings\n"
         "seen by 1 of 2: b: bad block 5 (1): misplaced, holds 7: file 3\n"
         "seen by 1 of 2: a: bad block 5 (1): misplaced, holds 9: file 3\n" +
         TWO_DISAGREE,
     "",
     DISAGREE},
    {"torn_with_other_sectors",
     two_saw("torn", R"(,"sectors":1,"wrong_sectors":[{"block":5,"sector":2}])",
             R"(,"sectors":1,"wrong_sectors":[{"block":5,"sector":6}])"),
     {"DIR/a.json", "DIR/b.json"},
     TWO_FINISHED +
         "seen by all 2: 0 findings\n"
         "seen by 1 of 2: a: bad block 5 (1): torn, 1 sector: block 5 sector 2: file 3\n"
         "seen by 1 of 2: b: bad block 5 (1): torn, 1 sector: block 5 sector 6: file 3\n" +
         TWO_DISAGREE,
     "",
     DISAGREE},
    {"other_with_another_first_wrong_word",
     two_saw("other", R"(,"words":2,"first_wrong":{"block":5,"word":0,"expected":5,"found":77})",
             R"(,"words":2,"first_wrong":{"block":5,"word":4,"expected":5,"found":77})"),
     {"DIR/a.json", "DIR/b.json"},
     TWO_FINISHED +
         "seen by all 2: 0 findings\n"
         "seen by 1 of 2: a: bad block 5 (1): other, 2 words: first wrong block 5 word 0 expected 5 found 77: "
         "file 3\n"
         "seen by 1 of 2: b: bad block 5 (1): other, 2 words: first wrong block 5 word 4 expected 5 found 77: "
         "file 3\n" +
         TWO_DISAGREE,
     "",
     DISAGREE},
    // A key a later audit adds is compared as well.
    {"a_key_this_report_does_not_know",
     two_saw("marker", R"(,"generation":3)", R"(,"generation":4)"),
     {"DIR/a.json", "DIR/b.json"},
     TWO_FINISHED +
         "seen by all 2: 0 findings\n"
         "seen by 1 of 2: a: bad block 5 (1): marker, generation 3: file 3\n"
         "seen by 1 of 2: b: bad block 5 (1): marker, generation 4: file 3\n" +
         TWO_DISAGREE,
     "",
     DISAGREE},
    {"the_same_bit_flips",
     two_saw("bitflips", R"(,"words":1,"bits":1,"flips":[{"block":5,"word":3,"xor":16}])",
             R"(,"words":1,"bits":1,"flips":[{"block":5,"word":3,"xor":16}])"),
     {"DIR/a.json", "DIR/b.json"},
     TWO_FINISHED +
         "seen by all 2: 1 finding\n"
         "seen by all 2: bad block 5 (1): bitflips, 1 word, 1 bit: block 5 word 3 xor 0x00000010: file 3\n"
         "sweepreport: 2 clients, 1 finding, seen by all: every client saw the same\n",
     "",
     SAME},
    // A stamped block: what it holds is compared, its generation too.
    {"stamped_generations_differ",
     two_saw("stale", R"(,"holds":{"set":"00000000000000aa","file":3,"block":5,"generation":1},"expected_generation":3)",
             R"(,"holds":{"set":"00000000000000aa","file":3,"block":5,"generation":2},"expected_generation":3)"),
     {"DIR/a.json", "DIR/b.json"},
     TWO_FINISHED + "seen by all 2: 0 findings\n"
                    "seen by 1 of 2: a: bad block 5 (1): stale, generation 1 of 3: file 3\n"
                    "seen by 1 of 2: b: bad block 5 (1): stale, generation 2 of 3: file 3\n" + TWO_DISAGREE,
     "",
     DISAGREE},
    {"stamped_run_matched_block_by_block",
     {{"a.json", bad_line(3, 4, 2, "misdirected",
                          R"(,"holds":{"set":"00000000000000aa","file":7,"block":0,"generation":2},"expected_generation":2)") +
                     summary_line(10, 2, 1)},
      {"b.json", bad_line(3, 5, 1, "misdirected",
                          R"(,"holds":{"set":"00000000000000aa","file":7,"block":1,"generation":2},"expected_generation":2)") +
                     summary_line(10, 1, 1)}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 10 names, 10 files read, 40 blocks, 2 bad blocks, 0 unreadable blocks, 1 finding\n"
     "b: 10 names, 10 files read, 40 blocks, 1 bad block, 0 unreadable blocks, 1 finding\n"
     "seen by all 2: 1 finding\n"
     "seen by all 2: bad block 5 (1): misdirected, holds file 7 block 1 generation 2: file 3\n"
     "seen by 1 of 2: a: bad block 4 (1): misdirected, holds file 7 block 0 generation 2: file 3\n"
     "sweepreport: 2 clients, 2 findings (1 seen by all, 1 by some): the clients disagree\n",
     "",
     DISAGREE},
    // Runs of two lengths, matched block by block.
    {"runs_of_two_lengths",
     {{"a.json", bad_line(3, 4, 2, "marker") + summary_line(10, 2, 1)},
      {"b.json", bad_line(3, 5, 1, "marker") + summary_line(10, 1, 1)}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 10 names, 10 files read, 40 blocks, 2 bad blocks, 0 unreadable blocks, 1 finding\n"
     "b: 10 names, 10 files read, 40 blocks, 1 bad block, 0 unreadable blocks, 1 finding\n"
     "seen by all 2: 1 finding\n"
     "seen by all 2: bad block 5 (1): marker: file 3\n"
     "seen by 1 of 2: a: bad block 4 (1): marker: file 3\n"
     "sweepreport: 2 clients, 2 findings (1 seen by all, 1 by some): the clients disagree\n",
     "",
     DISAGREE},
    {"misplaced_runs_of_two_lengths",
     {{"a.json", bad_line(3, 4, 3, "misplaced", R"(,"holds":9)") + summary_line(10, 3, 1)},
      {"b.json", bad_line(3, 5, 1, "misplaced", R"(,"holds":10)") + summary_line(10, 1, 1)}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 10 names, 10 files read, 40 blocks, 3 bad blocks, 0 unreadable blocks, 1 finding\n"
     "b: 10 names, 10 files read, 40 blocks, 1 bad block, 0 unreadable blocks, 1 finding\n"
     "seen by all 2: 1 finding\n"
     "seen by all 2: bad block 5 (1): misplaced, holds 10: file 3\n"
     "seen by 1 of 2: a: bad block 4 (1): misplaced, holds 9: file 3\n"
     "seen by 1 of 2: a: bad block 6 (1): misplaced, holds 11: file 3\n"
     "sweepreport: 2 clients, 3 findings (1 seen by all, 2 by some): the clients disagree\n",
     "",
     DISAGREE},
    {"bit_flip_runs_of_two_lengths",
     {{"a.json",
       bad_line(
           3, 4, 2, "bitflips",
           R"(,"words":2,"bits":2,"flips":[{"block":4,"word":1,"xor":2},{"block":5,"word":3,"xor":16}])") +
           summary_line(10, 2, 1)},
      {"b.json",
       bad_line(3, 5, 1, "bitflips", R"(,"words":1,"bits":1,"flips":[{"block":5,"word":3,"xor":16}])") +
           summary_line(10, 1, 1)}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 10 names, 10 files read, 40 blocks, 2 bad blocks, 0 unreadable blocks, 1 finding\n"
     "b: 10 names, 10 files read, 40 blocks, 1 bad block, 0 unreadable blocks, 1 finding\n"
     "seen by all 2: 1 finding\n"
     "seen by all 2: bad block 5 (1): bitflips, 1 word, 1 bit: block 5 word 3 xor 0x00000010: file 3\n"
     "seen by 1 of 2: a: bad block 4 (1): bitflips, 1 word, 1 bit: block 4 word 1 xor 0x00000002: file 3\n"
     "sweepreport: 2 clients, 2 findings (1 seen by all, 1 by some): the clients disagree\n",
     "",
     DISAGREE},
    {"an_intermittent_read_error",
     {{"a.json", R"({"kind":"intermittent","index":2,"name":"f2","block":0,"count":64,"errno":"EIO"})"
                 "\n" +
                     summary_line(10, 0, 1)},
      {"b.json", summary_line(10, 0, 0)}},
     {"DIR/a.json", "DIR/b.json"},
     "a: 10 names, 10 files read, 40 blocks, 0 bad blocks, 0 unreadable blocks, 1 finding\n"
     "b: 10 names, 10 files read, 40 blocks, 0 bad blocks, 0 unreadable blocks, 0 findings\n"
     "seen by all 2: 0 findings\n"
     "seen by 1 of 2: a: intermittent read error, blocks 0-63 (64): EIO: file 2\n"
     "sweepreport: 2 clients, 1 finding (0 seen by all, 1 by some): the clients disagree\n",
     "",
     DISAGREE},
    // A line nested 30 000 deep, inside the line limit: never parsed.
    {"nested_30000_deep_on_a_small_stack",
     {{"a.json", R"({"kind":"bad","index":1,"x":)" + std::string(30000, '[') + std::string(30000, ']') +
                     "}\n" + summary_line(2, 0, 0)}},
     {"--json", "DIR/a.json"},
     R"({"kind":"client","client":"a","log":"DIR/a.json","finished":true,"names":2,"files":2,"blocks":8,)"
     R"("bad_blocks":0,"unreadable_blocks":0,"findings":0,"held":true,"findings_read":0,"bad_blocks_read":0,"unreadable_blocks_read":0,)"
     R"("in_logs":true,"expected":true})"
     "\n"
     R"({"kind":"verdict","clients":1,"finished":1,"findings":0,"seen_by_all":0,"seen_by_some":0,"all_reached":true,)"
     R"("not_in_logs":0,"not_expected":0,"not_held":0,"fewer_names":0,"unread_logs":0,"unread_lines":1,"verdict":"incomplete",)"
     R"("status":7})"
     "\n",
     "sweepreport: DIR/a.json: line 1: nested more than 16 deep, no line of an audit\n",
     DISAGREE,
     true},
    // Values of the wrong shape are lines not read, not keys left out.
    {"values_of_the_wrong_shape",
     {{"a.json",
       R"({"kind":"bad","index":1,"first":"5","count":1,"cause":"marker"})"
       "\n"
       R"({"kind":"bad","index":1,"first":5,"count":1.5,"cause":"marker"})"
       "\n"
       R"({"kind":"not_whole","index":2,"bytes":-4})"
       "\n"
       R"({"kind":"missing","index":3,"name":7})"
       "\n"
       R"({"kind":"summary","names":"1000","files":2,"blocks":2,"bad_blocks":0,"unreadable_blocks":0,"findings":0})"
       "\n"}},
     {"DIR/a.json"},
     "a: did not finish: 0 findings, and no summary\n"
     "sweepreport: 1 client, no findings: 1 client did not finish; 5 lines of the logs not read\n",
     "sweepreport: DIR/a.json: line 1: not a finding of sweepaudit --json (first \"5\": not a whole number)\n"
     "sweepreport: DIR/a.json: line 2: not a finding of sweepaudit --json (count 1.5: not a whole number)\n"
     "sweepreport: DIR/a.json: line 3: not a finding of sweepaudit --json (bytes -4: below 0)\n"
     "sweepreport: DIR/a.json: line 4: not a finding of sweepaudit --json (name 7: not a string)\n"
     "sweepreport: DIR/a.json: line 5: not a summary of sweepaudit --json (names \"1000\": not a whole number 0 or "
     "more)\n",
     DISAGREE},
    // A summary's keys never stand for the account's own.
    {"a_summary_with_the_accounts_keys",
     {{"a.json", R"({"kind":"summary","names":1,"files":1,"blocks":1,"bad_blocks":0,"unreadable_blocks":0,)"
                 R"("findings":0,"client":"other","log":"elsewhere","finished":false,"held":false})"
                 "\n"}},
     {"--json", "DIR/a.json"},
     R"({"kind":"client","client":"a","log":"DIR/a.json","finished":true,"names":1,"files":1,"blocks":1,)"
     R"("bad_blocks":0,"unreadable_blocks":0,"findings":0,"held":true,"findings_read":0,"bad_blocks_read":0,"unreadable_blocks_read":0,)"
     R"("in_logs":true,"expected":true})"
     "\n"
     R"({"kind":"verdict","clients":1,"finished":1,"findings":0,"seen_by_all":0,"seen_by_some":0,"all_reached":true,)"
     R"("not_in_logs":0,"not_expected":0,"not_held":0,"fewer_names":0,"unread_logs":0,"unread_lines":0,"verdict":"clean","status":0})"
     "\n",
     "",
     0},
    // Lines not read are told up to ten for a log, then counted.
    {"a_log_of_25_lines_not_read",
     {{"a.json", kit::lines("no audit here\n", 25) + CLEAN_AUDIT}},
     {"DIR/a.json"},
     "a" + CLEAN_CLIENT + "sweepreport: 1 client, no findings: 25 lines of the logs not read\n",
     kit::lines("sweepreport: DIR/a.json: line N: not a JSON object, tagged or not: no audit here\n", 10) +
         "sweepreport: DIR/a.json: 15 more lines not read, not told one by one\n",
     DISAGREE},
};

class Accounts : public testing::TestWithParam<account_case> {};

TEST_P(Accounts, SayWhetherTheyAreWhole)
{
    const account_case& c = GetParam();
    kit::temp_dir dir;
    for (const auto& [name, content] : c.files)
        kit::write_file(dir / name, content);
    std::vector<std::string> args;
    for (const auto& a : c.args)
        args.push_back(replace_all(a, "DIR", dir.path()));
    kit::result r;
    if (c.small_stack) {
        std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -s 2048 && exec \"$0\" \"$@\"",
                                      kit::bin("sweepreport")};
        argv.insert(argv.end(), args.begin(), args.end());
        r = kit::run(argv);
    } else {
        r = kit::run_kit("sweepreport", args);
    }
    EXPECT_EQ(r.out, replace_all(c.out, "DIR", dir.path()));
    std::string err = r.err;
    // The line numbers of a long run of lines alike.
    err =
        std::regex_replace(err, std::regex(": line [0-9]+: not a JSON object, tagged or not: no audit here"),
                           ": line N: not a JSON object, tagged or not: no audit here");
    EXPECT_EQ(err, replace_all(c.err, "DIR", dir.path()));
    EXPECT_EQ(r.status, c.status);
}

std::string account_name(const testing::TestParamInfo<account_case>& info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Report, Accounts, testing::ValuesIn(ACCOUNTS), account_name);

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
    {"no_log", {}, {}, "", "usage: sweepreport [--json] [--html FILE] [--clients FILE] <log>...\n", 1},
    {"only_options",
     {"--json", "--html", "DIR/page.html"},
     {},
     "",
     "usage: sweepreport [--json] [--html FILE] [--clients FILE] <log>...\n",
     1},
    {"html_without_file",
     {"--html"},
     {},
     "",
     "sweepreport: --html: needs a value; try 'sweepreport --help'\n",
     1},
    // An empty name is no file of clients, as it is no page.
    {"clients_with_an_empty_value",
     {"--clients=", "DIR/c1.json"},
     {},
     "",
     "sweepreport: --clients: needs a value; try 'sweepreport --help'\n",
     1},
    // `--clients *.json`: the first log is no file of clients.
    {"clients_from_a_log",
     {"--clients", "DIR/c1.json", "DIR/c1.json"},
     {},
     "",
     "sweepreport: DIR/c1.json: line 1: a line of JSON, not a client's name\n",
     2},
    {"clients_naming_a_directory",
     {"--clients", "DIR", "DIR/c1.json"},
     {},
     "",
     "sweepreport: DIR: read: Is a directory\n",
     2},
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

// A reader of the account that went away (`| head`, a pager left early)
// ends the run by SIGPIPE, as for every program of the kit, but the page is
// written first: an account of 1000 findings alike in nothing is more than
// standard output holds back.
TEST(ReportPage, IsWrittenWhenTheReaderOfTheAccountIsGone)
{
    kit::temp_dir dir;
    std::string log;
    for (int i = 0; i < 1000; ++i)
        log += bad_line(i, 1, 1, "misplaced", ",\"holds\":" + std::to_string(i + 2000));
    kit::write_file(dir / "c1.json", log + summary_line(1000, 1000, 1000));
    const std::string page = dir / "page.html";
    const int wstatus = kit::run_kit_into_closed_pipe("sweepreport", {"--html", page, dir / "c1.json"}, STDOUT_FILENO);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "exited with " << WEXITSTATUS(wstatus);
    EXPECT_EQ(WTERMSIG(wstatus), SIGPIPE);
    ASSERT_TRUE(fs::exists(page));
    const std::string written = kit::read_file(page);
    EXPECT_TRUE(written.ends_with("</html>\n")) << written.substr(0, 200);
    EXPECT_NE(written.find("misplaced, holds 2999"), std::string::npos);
}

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
                    "\"blocks\":2,\"bad_blocks\":1,\"findings\":1}\n");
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
                    "{\"kind\":\"summary\",\"names\":5,\"files\":5,\"blocks\":916,\"bad_blocks\":1,"
                    "\"unreadable_blocks\":1,\"findings\":4}\n");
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

// Where the account is not whole but no cell of the map is told apart (a
// client that did not finish has no cell), the page never says that every
// cell was seen alike.
TEST(ReportPage, NeverSaysAlikeWhereTheVerdictDoesNot)
{
    kit::temp_dir dir;
    kit::write_file(dir / "a.json", bad_line(1, 2, 1, "marker") + summary_line(10, 1, 1));
    kit::write_file(dir / "b.json", "");
    kit::result r = kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "a.json", dir / "b.json"});
    EXPECT_EQ(r.status, DISAGREE);
    const std::string page = kit::read_file(dir / "page.html");
    EXPECT_EQ(page.find("seen alike by every client."), std::string::npos);
    EXPECT_NE(page.find("<p id=\"agreement\">No cell of this map is told apart"), std::string::npos);
}

// The causes of a stamped set, and a write its journal acknowledged that
// the storage lost, each have a colour of their own.
TEST(ReportPage, ColoursTheCausesOfAStampedSetApart)
{
    kit::temp_dir dir;
    const std::string holds = R"("holds":{"set":"00000000000000aa","file":1,"block":2,"generation":1},)"
                              R"("expected_generation":2)";
    kit::write_file(dir / "a.json",
                    R"({"kind":"bad","index":1,"name":"f1","first":2,"count":1,"cause":"stale",)" + holds + "}\n" +
                        R"({"kind":"bad","index":2,"name":"f2","first":2,"count":1,"cause":"misdirected",)" +
                        holds + "}\n" +
                        R"({"kind":"lost","index":3,"name":"f3","acknowledged":2,"first":0,"count":1,)"
                        R"("cause":"stale",)" +
                        holds + "}\n" +
                        R"({"kind":"summary","names":5,"files":5,"blocks":20,"bad_blocks":3,"findings":3})"
                        "\n");
    kit::result r = kit::run_kit("sweepreport", {"--html", dir / "page.html", dir / "a.json"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, SAME);
    const std::string page = kit::read_file(dir / "page.html");
    for (const char* shown : {"<rect class=\"cell t-stale\" data-file=\"1\" data-block=\"2\"",
                              "<rect class=\"cell t-misdirected\" data-file=\"2\" data-block=\"2\"",
                              "<rect class=\"cell t-lost\" data-file=\"3\" data-block=\"0\"",
                              "<span><i class=\"t-lost\"></i>acknowledged write lost</span>",
                              "<span><i class=\"t-stale\"></i>stale</span>"})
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
    EXPECT_NE(dom.out.find(">3 clients, 22 findings (19 seen by all, 3 by some): the clients disagree<"),
              std::string::npos)
        << r.out;
    // Under the map, the clients and where they disagree.
    for (const char* row : {"<tr><td>c1</td><td>", "<tr><td>c2</td><td>", "<tr><td>c3</td><td>"})
        EXPECT_NE(dom.out.find(row), std::string::npos) << row;
    EXPECT_NE(dom.out.find("<li>seen by 1 of 3: c2: <code>bad block 0 (1): marker</code>: file 7</li>"),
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
