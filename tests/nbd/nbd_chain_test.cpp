// The nbdkit chain as the tests and benchmarks use it: a set made, dropped
// and audited through it on each file system, and a power cut that keeps
// what was flushed and loses what was not.
#include "kit.hpp"
#include "nbd.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

struct chain_case {
    const char* label;
    kit::nbd_options options;
};

void PrintTo(const chain_case& c, std::ostream* os)
{
    *os << c.label;
}

kit::nbd_options chain_of(const char* type, int delay_us, bool writeback)
{
    kit::nbd_options o;
    o.type = type;
    o.read_delay_us = o.write_delay_us = delay_us;
    o.writeback = writeback;
    return o;
}

class nbd_chain : public testing::TestWithParam<chain_case> {};

// The audit reads the set from the device, through nbdkit: the loop
// device's count of sectors read grows by at least the set's size.
TEST_P(nbd_chain, serves_a_set_from_the_device)
{
    const kit::nbd_options& o = GetParam().options;
    if (auto why = kit::nbd_unavailable(o); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir work;
    kit::nbd_disk disk(work.path(), o);
    const std::string set = disk / "f";
    ASSERT_EQ(kit::run_kit("sweepfill", {set, "4"}).status, 0);
    ASSERT_EQ(kit::run_kit("sweepdrop", {set}).status, 0);
    const std::int64_t before = kit::sectors_read(disk.device());
    auto audit = kit::run_kit("sweepaudit", {"--blocks", "4", set});
    EXPECT_EQ(audit.out,
              "sweepaudit: 1000 names, 1000 files read, 4000 blocks, 0 bad blocks, 0 unreadable blocks, 0 findings\n");
    EXPECT_EQ(audit.err, "");
    EXPECT_EQ(audit.status, 0);
    EXPECT_GE(kit::sectors_read(disk.device()) - before, 4000 * 8);
}

INSTANTIATE_TEST_SUITE_P(file_systems, nbd_chain,
                         testing::Values(chain_case{"ext4", chain_of("ext4", 0, false)},
                                         chain_case{"xfs_100us_delay", chain_of("xfs", 100, false)},
                                         chain_case{"btrfs_writeback", chain_of("btrfs", 0, true)}),
                         [](const auto& info) { return std::string(info.param.label); });

struct cut_case {
    const char* label;
    bool fua_discard;
    std::string after; // the audit's account of the set once the chain is up again
};

void PrintTo(const cut_case& c, std::ostream* os)
{
    *os << c.label;
}

class power_cut : public testing::TestWithParam<cut_case> {};

// f0's block 0 is overwritten with the marker and flushed (fdatasync), then
// f1's likewise but not flushed; both writes bypass the page cache, so both
// are on the device, in its cache, before the cut. ext4's journal commits
// (each a flush) are put off so that no flush but f0's comes between.
TEST_P(power_cut, loses_exactly_the_writes_no_flush_reached)
{
    kit::nbd_options o = chain_of("ext4", 0, true);
    o.fua_discard = GetParam().fua_discard;
    o.mount_options = "commit=600";
    if (auto why = kit::nbd_unavailable(o); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir work;
    kit::nbd_disk disk(work.path(), o);
    std::filesystem::create_directory(disk / "s");
    const std::string set = disk / "s/f";
    ASSERT_EQ(kit::run_kit("sweepfill", {set, "2"}).status, 0);
    kit::write_file(work / "marker", kit::marker_block());
    const std::string in = "if=" + work / "marker";
    kit::must({"dd", in, "of=" + set + "0", "bs=4096", "count=1", "oflag=direct", "conv=notrunc,fdatasync",
               "status=none"});
    kit::must({"dd", in, "of=" + set + "1", "bs=4096", "count=1", "oflag=direct", "conv=notrunc", "status=none"});

    const std::string both = set + "0: bad block 0 (1): marker\n" + set + "1: bad block 0 (1): marker\n" +
                             "sweepaudit: 1000 names, 1000 files read, 2000 blocks, 2 bad blocks, 0 unreadable "
                             "blocks, 2 findings\n";
    ASSERT_EQ(kit::run_kit("sweepaudit", {"--blocks", "2", set}).out, both);

    disk.cut();
    EXPECT_FALSE(kit::is_mounted(disk.path()));
    disk.restart();
    std::string after = GetParam().after;
    for (std::size_t at; (at = after.find("SET")) != std::string::npos;)
        after.replace(at, 3, set);
    auto audit = kit::run_kit("sweepaudit", {"--blocks", "2", set});
    EXPECT_EQ(audit.out, after);
    EXPECT_EQ(audit.err, "");
    EXPECT_EQ(audit.status, 5);
}

std::string all_missing()
{
    std::string lines;
    for (int i = 0; i < 1000; ++i)
        lines += "SET" + std::to_string(i) + ": missing\n";
    return lines + "sweepaudit: 1000 names, 0 files read, 0 blocks, 0 bad blocks, 0 unreadable blocks, 1000 findings\n";
}

INSTANTIATE_TEST_SUITE_P(
    caches, power_cut,
    testing::Values(cut_case{"volatile_cache", false,
                             "SET0: bad block 0 (1): marker\n"
                             "sweepaudit: 1000 names, 1000 files read, 2000 blocks, 1 bad block, 0 unreadable "
                             "blocks, 1 finding\n"},
                    // A disk that drops its flushes keeps nothing the set's run wrote.
                    cut_case{"flushes_dropped", true, all_missing()}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
