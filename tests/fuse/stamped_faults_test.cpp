// Lost, misdirected, stale and torn writes made by a real device layer under
// a real file system (nbd_faults.hpp), and what sweepaudit says of a stamped
// set rewritten over them: exactly the blocks hit, each with what it holds.
#include "kit.hpp"
#include "nbd_faults.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

constexpr std::int64_t BLOCK = 4096;

// One fault: the rules that make it, given where blocks of the set lie on
// the image, and what the audit must say of the files it hits.
struct fault {
    const char* what;
    std::function<std::vector<std::string>(const nbd_faults::chain&, const std::string& copy)> rules;
    std::vector<std::string> lines; // after the set's directory
};

std::string at(const nbd_faults::chain& d, const std::string& name, std::int64_t block)
{
    return std::to_string(d.offset_of(name, block));
}

// Copies the blocks of the image that hold file `name` to the same offsets of
// copy: what a lagging replica still holds once the set is rewritten.
void keep_old(const nbd_faults::chain& d, const std::string& name, std::int64_t blocks, const std::string& copy)
{
    const int in = ::open(d.image().c_str(), O_RDONLY);
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    for (std::int64_t k = 0; k < blocks; ++k) {
        char data[BLOCK];
        const off_t where = d.offset_of(name, k);
        ASSERT_EQ(::pread(in, data, BLOCK, where), BLOCK);
        ASSERT_EQ(::pwrite(out, data, BLOCK, where), BLOCK);
    }
    ::close(in);
    ::close(out);
}

const std::vector<fault> FAULTS = {
    {"a lost write: f3's block 2 acknowledged and dropped",
     [](const nbd_faults::chain& d, const std::string&) {
         return std::vector<std::string>{"lost " + at(d, "f3", 2) + " 4096 0"};
     },
     {"f3: bad block 2 (1): stale, generation 1 of 2"}},
    {"a misdirected write within a file: f5's block 1 lands on its block 3",
     [](const nbd_faults::chain& d, const std::string&) {
         return std::vector<std::string>{"misdirect " + at(d, "f5", 1) + " 4096 " + at(d, "f5", 3)};
     },
     {"f5: bad block 1 (1): stale, generation 1 of 2",
      "f5: bad block 3 (1): misdirected, holds file 5 block 1 generation 2"}},
    {"a misdirected write across files: f7's block 2 lands on f6's block 2",
     [](const nbd_faults::chain& d, const std::string&) {
         return std::vector<std::string>{"misdirect " + at(d, "f7", 2) + " 4096 " + at(d, "f6", 2)};
     },
     {"f6: bad block 2 (1): misdirected, holds file 7 block 2 generation 2",
      "f7: bad block 2 (1): stale, generation 1 of 2"}},
    {"a stale read: f8 served from a copy taken before the rewrite",
     [](const nbd_faults::chain& d, const std::string& copy) {
         return std::vector<std::string>{"stale " + at(d, "f8", 0) + " " + std::to_string(4 * BLOCK) + " " + copy};
     },
     {"f8: bad blocks 0-3 (4): stale, generation 1 of 2"}},
    {"a torn write: only the first 3 sectors of f9's block 1 land",
     [](const nbd_faults::chain& d, const std::string&) {
         return std::vector<std::string>{"torn " + at(d, "f9", 1) + " 4096 1536"};
     },
     {"f9: bad block 1 (1): torn, 5 sectors: block 1 sector 3 holds file 9 block 1 sector 3 generation 1, "
      "block 1 sector 4 holds file 9 block 1 sector 4 generation 1, block 1 sector 5 holds file 9 block 1 "
      "sector 5 generation 1, block 1 sector 6 holds file 9 block 1 sector 6 generation 1, block 1 sector 7 "
      "holds file 9 block 1 sector 7 generation 1"}},
};

class DeviceFaults : public testing::TestWithParam<std::string> {};

// Every fault at once, each on files of its own: the set made, the faults
// set, the set rewritten at generation 2 and dropped from the cache, so that
// the audit reads what the device gives back.
TEST_P(DeviceFaults, TheAuditNamesExactlyTheBlocksHitAndWhatTheyHold)
{
    if (auto why = nbd_faults::unavailable(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir work;
    nbd_faults::chain disk(work.path(), GetParam());
    const std::string prefix = disk.mnt() + "/f";
    kit::result r = kit::run_kit("sweepfill", {"--stamp", prefix, "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string copy = work / "replica";
    keep_old(disk, "f8", 4, copy);
    std::vector<std::string> rules;
    std::string expected;
    for (const fault& f : FAULTS) {
        for (const auto& rule : f.rules(disk, copy))
            rules.push_back(rule);
        for (const auto& line : f.lines)
            expected += disk.mnt() + "/" + line + "\n";
    }
    disk.set_rules(rules);
    r = kit::run_kit("sweepfill", {"--stamp", "--generation", "2", prefix, "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = kit::run_kit("sweepdrop", {prefix});
    ASSERT_EQ(r.status, 0) << r.err;
    r = kit::run_kit("sweepaudit", {"--files", "12", prefix});
    const std::string summary_start = "sweepaudit: 12 names, 12 files read, 48 blocks, ";
    ASSERT_GT(r.out.size(), expected.size());
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    EXPECT_EQ(r.out.substr(expected.size(), summary_start.size()), summary_start);
    EXPECT_NE(r.out.find(", generation 2 expected (file 0 block 0's)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
    // The rest of the set came back whole at generation 2.
    disk.set_rules({});
    ASSERT_EQ(kit::run_kit("sweepdrop", {prefix}).status, 0);
    r = kit::run_kit("sweepaudit", {prefix});
    // With the faults gone and the cache dropped (it held the stale reads),
    // what the device lost or put in the wrong place stays, and the stale
    // reads end with their rule.
    EXPECT_EQ(kit::split_lines(r.out).size(), 6u + 1u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DeviceFaults, testing::Values("ext4", "xfs"));

} // namespace
