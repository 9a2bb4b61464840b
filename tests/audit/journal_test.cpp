// The acknowledgment journal on real files: what sweepfill --journal writes,
// and what sweepaudit --journal holds each file to after a cut, the cut
// made by keeping only the journal's lines written before it and the set's
// blocks as a cut would leave them (an older generation's block written
// back, a block zeroed, a file gone, a temporary file left).
#include "kit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t BLOCK = 4096;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// The journal's first n lines, and a torn part of the next if torn.
void keep_lines(const std::string& journal, std::size_t n, bool torn)
{
    std::vector<std::string> lines = lines_of(kit::read_file(journal));
    std::string kept;
    for (std::size_t i = 0; i < n; ++i)
        kept += lines[i] + "\n";
    if (torn)
        kept += lines[n].substr(0, 20);
    kit::write_file(journal, kept);
}

struct journal_case {
    const char* label;
    // The cut, given the set's prefix, its copy at generation 1 and the
    // journal.
    std::function<void(const std::string& set, const std::string& old, const std::string& journal)> cut;
    std::vector<std::string> lines; // the audit's lines but its summary, SET for the prefix
    std::string journal_summary;    // the summary's part from "journal:" on
    std::string err;
    int status;
};

void PrintTo(const journal_case& c, std::ostream* os)
{
    *os << c.label;
}

class journal : public testing::TestWithParam<journal_case> {};

std::string replaced(std::string s, const std::string& set)
{
    for (std::size_t at; (at = s.find("SET")) != std::string::npos;)
        s.replace(at, 3, set);
    return s;
}

// The set is made at generation 1 and rewritten at 2, both with the journal;
// 1 header line, 1 run line and 1000 acknowledgments for each.
TEST_P(journal, holds_each_file_to_what_was_acknowledged)
{
    const journal_case& c = GetParam();
    kit::temp_dir work;
    fs::create_directory(work / "s");
    fs::create_directory(work / "old");
    const std::string set = work / "s/f";
    const std::string old = work / "old/f";
    const std::string j = work / "journal";
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--journal", j, set, "2"}).status, 0);
    for (int i = 0; i < 1000; ++i)
        fs::copy_file(set + std::to_string(i), old + std::to_string(i));
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--generation", "2", "--journal", j, set, "2"}).status, 0);
    std::vector<std::string> lines = lines_of(kit::read_file(j));
    ASSERT_EQ(lines.size(), 2003u);
    EXPECT_EQ(lines[0], "sweepkit journal 1");
    EXPECT_EQ(lines[1].substr(0, 12), "run new set ");
    EXPECT_EQ(lines[1002].substr(0, 16), "run rewrite set ");
    EXPECT_EQ(lines[2002].substr(lines[2002].find(" file "), 33), " file 999 generation 2 blocks 2 c");

    c.cut(set, old, j);
    auto audit = kit::run_kit("sweepaudit", {"--journal", j, set});
    std::vector<std::string> out = lines_of(audit.out);
    ASSERT_FALSE(out.empty()) << audit.err;
    const std::string summary = out.back();
    out.pop_back();
    std::vector<std::string> want;
    for (const std::string& l : c.lines)
        want.push_back(replaced(l, set));
    EXPECT_EQ(out, want);
    EXPECT_EQ(summary.substr(summary.find("journal:")), c.journal_summary);
    EXPECT_EQ(audit.err, replaced(c.err, j));
    EXPECT_EQ(audit.status, c.status);
}

void write_block(const std::string& from, const std::string& to, std::int64_t k)
{
    kit::write_at(to, k * BLOCK, kit::read_file(from).substr(static_cast<std::size_t>(k * BLOCK), BLOCK));
}

INSTANTIATE_TEST_SUITE_P(
    cuts, journal,
    testing::Values(
        journal_case{"none", [](auto&, auto&, auto&) {}, {},
                     "journal: 1000 files acknowledged, 0 not (0 missing), 0 acknowledged blocks lost in 0 files, 0 "
                     "blocks in flight, 0 temporary files",
                     "", 0},
        // The storage handed back the block of before an acknowledged
        // rewrite: the one finding that proves it broke its promise.
        journal_case{"acknowledged_block_rolled_back",
                     [](auto& set, auto& old, auto&) { write_block(old + "3", set + "3", 1); },
                     {"SET3: acknowledged write lost: bad block 1 (1): stale, generation 1 of 2"},
                     "journal: 1000 files acknowledged, 0 not (0 missing), 1 acknowledged block lost in 1 file, 0 "
                     "blocks in flight, 0 temporary files",
                     "", 8},
        // Cut in the rewrite after file 4's acknowledgment, its next record
        // torn: file 7 may hold either generation in each block, torn
        // within one too; but no zeroed block.
        journal_case{"rewrite_cut_mixes_generations",
                     [](auto& set, auto& old, auto& j) {
                         keep_lines(j, 1003 + 5, true);
                         write_block(old + "7", set + "7", 0);
                         kit::write_at(set + "8", 512, kit::read_file(old + "8").substr(512, 1024));
                         kit::write_at(set + "9", BLOCK, std::string(BLOCK, '\0'));
                     },
                     {"SET9: bad block 1 (1): zeros"},
                     "journal: 1000 files acknowledged, 0 not (0 missing), 0 acknowledged blocks lost in 0 files, "
                     "1988 blocks in flight, 0 temporary files, its torn last line accepted",
                     "sweepaudit: SET: line 1009: torn last line, accepted: a record a cut left unfinished "
                     "acknowledges nothing\n",
                     5},
        // Cut in the making of the set after file 9's acknowledgment: the
        // files after it may be missing, and one that is there is whole.
        journal_case{"creation_cut",
                     [](auto& set, auto& old, auto& j) {
                         keep_lines(j, 2 + 10, false);
                         for (int i = 0; i < 1000; ++i)
                             fs::copy_file(old + std::to_string(i), set + std::to_string(i),
                                           fs::copy_options::overwrite_existing);
                         for (int i : {5, 10, 11, 999})
                             fs::remove(set + std::to_string(i));
                         kit::write_file(set + "12.4242.partial", std::string(BLOCK, 'x'));
                     },
                     {"SET5: acknowledged write lost: missing",
                      "SET12.4242.partial: temporary file of a sweepfill that did not finish, not a finding"},
                     "journal: 10 files acknowledged, 990 not (3 missing), 2 acknowledged blocks lost in 1 file, 0 "
                     "blocks in flight, 1 temporary file",
                     "", 8},
        // A damaged line that is not the last is told and left out.
        journal_case{"damaged_line",
                     [](auto&, auto&, auto& j) {
                         std::string text = kit::read_file(j);
                         text[text.find("file 500 ") + 5] = '6';
                         kit::write_file(j, text);
                     },
                     {},
                     "journal: 1000 files acknowledged, 0 not (0 missing), 0 acknowledged blocks lost in 0 files, 0 "
                     "blocks in flight, 0 temporary files, 1 damaged line left out",
                     "sweepaudit: SET: line 503: not a record of the journal; left out\n", 4}),
    [](const auto& info) { return std::string(info.param.label); });

// After a cut, sweepfill over the set takes the temporary files away.
TEST(journal_fill, takes_temporary_files_away)
{
    kit::temp_dir work;
    const std::string set = work / "f";
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", set, "1"}).status, 0);
    kit::write_file(set + "12.4242.partial", "");
    auto fill = kit::run_kit("sweepfill", {"--stamp", "--generation", "2", set, "1"});
    EXPECT_EQ(fill.err, "sweepfill: " + set + "12.4242.partial: removed: the temporary file of a sweepfill that did "
                        "not finish\n");
    EXPECT_EQ(fill.status, 0);
    EXPECT_FALSE(fs::exists(set + "12.4242.partial"));
}

// A torn last line is cut away before the next record, so that the
// journal's lines stay whole.
TEST(journal_fill, cuts_a_torn_last_line_away)
{
    kit::temp_dir work;
    const std::string set = work / "f";
    const std::string j = work / "j";
    kit::write_file(j, "sweepkit journal 1\nack set 00");
    auto fill = kit::run_kit("sweepfill", {"--stamp", "--journal", j, set, "1"});
    EXPECT_EQ(fill.err, "sweepfill: " + j + ": torn last line removed: a record a cut left unfinished acknowledges "
                        "nothing\n");
    EXPECT_EQ(fill.status, 0);
    EXPECT_EQ(lines_of(kit::read_file(j)).size(), 1002u);
    kit::write_file(work / "other", "not a journal\n");
    auto refused = kit::run_kit("sweepfill", {"--stamp", "--journal", work / "other", work / "g", "1"});
    EXPECT_EQ(refused.err, "sweepfill: " + work / "other" +
                               ": not a journal of sweepkit (its first line is not \"sweepkit journal 1\")\n");
    EXPECT_EQ(refused.status, 2);
    EXPECT_FALSE(fs::exists(work / "g0"));
}

// With files in flight, each file is still acknowledged once it is durable
// and named, in index order: the journal is line for line that of one
// stream but for the set's identity, and holds the audit to every file.
TEST(journal_fill, streams_acknowledge_in_index_order)
{
    kit::temp_dir work;
    const std::string set = work / "f";
    const std::string j = work / "j";
    auto fill = kit::run_kit("sweepfill", {"--streams", "16", "--stamp", "--journal", j, set, "2"});
    EXPECT_EQ(fill.err, "");
    ASSERT_EQ(fill.status, 0);
    std::vector<std::string> lines = lines_of(kit::read_file(j));
    ASSERT_EQ(lines.size(), 1002u);
    EXPECT_EQ(lines[0], "sweepkit journal 1");
    const std::string id = lines[1].substr(std::string("run new set ").size(), 16);
    EXPECT_EQ(lines[1].substr(0, lines[1].find(" check")), "run new set " + id + " generation 1 blocks 2");
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(lines[2 + i].substr(0, lines[2 + i].find(" check")),
                  "ack set " + id + " file " + std::to_string(i) + " generation 1 blocks 2");
    auto audit = kit::run_kit("sweepaudit", {"--journal", j, set});
    EXPECT_EQ(audit.err, "");
    EXPECT_EQ(audit.status, 0) << audit.out;
}

// An acknowledged file cut short lost the acknowledged blocks past its end:
// its length is told, and the blocks count as acknowledged writes lost.
TEST(journal_audit, an_acknowledged_file_cut_short_lost_its_blocks)
{
    kit::temp_dir work;
    const std::string set = work / "f";
    const std::string j = work / "j";
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--journal", j, set, "4"}).status, 0);
    ASSERT_EQ(::truncate((set + "3").c_str(), 8192), 0);
    auto audit = kit::run_kit("sweepaudit", {"--journal", j, set});
    const auto lines = lines_of(audit.out);
    ASSERT_EQ(lines.size(), 2u) << audit.out;
    EXPECT_EQ(lines[0], set + "3: length 2 blocks: expected 4");
    EXPECT_NE(lines[1].find("; journal: 1000 files acknowledged, 0 not (0 missing), 2 acknowledged blocks lost in 1 "
                            "file,"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(audit.status, 8);
}

// A journal read on another client comes through a pipe (<(ssh node01
// cat journal)): it is read into memory once, and says what the file says.
TEST(journal_audit, a_journal_through_a_pipe_says_what_its_file_says)
{
    kit::temp_dir work;
    const std::string set = work / "f";
    const std::string j = work / "j";
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--journal", j, set, "2"}).status, 0);
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--generation", "2", "--journal", j, set, "2"}).status, 0);
    std::filesystem::remove(set + "7");
    const auto from_file = kit::run_kit("sweepaudit", {"--journal", j, set});
    ASSERT_EQ(from_file.status, 8) << from_file.out << from_file.err;
    const auto from_pipe =
        kit::run({"/bin/sh", "-c", "cat \"$1\" | \"$2\" --journal /dev/stdin \"$3\"", "sh", j, kit::bin("sweepaudit"), set});
    EXPECT_EQ(from_pipe.out, from_file.out);
    EXPECT_EQ(from_pipe.err, from_file.err);
    EXPECT_EQ(from_pipe.status, from_file.status);
}

// A last line a cut left with its newline and a hash that does not match
// is torn too: cut away, so that the audit after the next run finds no
// damaged line and takes the records whole.
TEST(journal_fill, cuts_a_whole_last_line_whose_hash_is_wrong_away)
{
    kit::temp_dir work;
    const std::string set = work / "f";
    const std::string j = work / "j";
    kit::write_file(j, "sweepkit journal 1\nack set 0000000000000001 file 0 generation 1 blocks 1 check 00000000\n");
    auto fill = kit::run_kit("sweepfill", {"--stamp", "--journal", j, set, "1"});
    EXPECT_EQ(fill.err, "sweepfill: " + j + ": torn last line removed: a record a cut left unfinished acknowledges "
                        "nothing\n");
    EXPECT_EQ(fill.status, 0);
    EXPECT_EQ(lines_of(kit::read_file(j)).size(), 1002u);
    auto audit = kit::run_kit("sweepaudit", {"--journal", j, set});
    EXPECT_EQ(audit.err, "");
    EXPECT_EQ(audit.status, 0);
}

// Each client's journal verdict reaches the account: in text on its line,
// in JSON as the summary's own object.
TEST(journal_report, carries_each_clients_verdict)
{
    kit::temp_dir work;
    const std::string set = work / "f";
    const std::string j = work / "j";
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--journal", j, set, "1"}).status, 0);
    const std::string before = kit::read_file(set + "3");
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--generation", "2", "--journal", j, set, "1"}).status, 0);
    kit::write_file(set + "3", before);
    auto audit = kit::run_kit("sweepaudit", {"--json", "--journal", j, set});
    EXPECT_EQ(audit.status, 8);
    EXPECT_EQ(lines_of(audit.out).front(), "{\"kind\":\"lost\",\"index\":3,\"name\":\"" + set +
                                               "3\",\"acknowledged\":2,\"first\":0,\"count\":1,\"cause\":\"stale\",\"holds\":{"
                                               "\"set\":\"" + lines_of(kit::read_file(j))[1].substr(12, 16) +
                                               "\",\"file\":3,\"block\":0,\"generation\":1},\"expected_generation\":2}");
    kit::write_file(work / "a.json", audit.out);
    auto report = kit::run_kit("sweepreport", {work / "a.json"});
    EXPECT_EQ(lines_of(report.out).front(), "a: 1000 names, 1000 files read, 1000 blocks, 1 bad block, 0 unreadable "
                                            "blocks, 1 finding; journal: 1000 files acknowledged, 1 acknowledged "
                                            "block lost");
    auto json = kit::run_kit("sweepreport", {"--json", work / "a.json"});
    EXPECT_NE(json.out.find("\"journal\":{\"acknowledged\":1000,"), std::string::npos) << json.out;
}

} // namespace
