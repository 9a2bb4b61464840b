// What sweepdrop is for, shown on the device itself: after sweepfill the
// set is in the page cache and a sweep reads nothing from the device; after
// sweepdrop the set is out of the cache and the sweep reads the whole set
// from the device, as the loop device's own read counter shows. Damage
// written into the cache and never synchronised is written back by the
// drop, and read from the device by the sweep after it.
#include "drop_kit.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

using drop_kit::kernel;

constexpr int BLOCKS = 16;                              // 64 MiB in all, as in the README's cycle
constexpr std::int64_t SET_SECTORS = 1000 * BLOCKS * 8; // 512-byte sectors

std::int64_t page_sectors()
{
    return ::sysconf(_SC_PAGESIZE) / 512;
}

std::int64_t set_pages()
{
    return 1000 * BLOCKS * 4096 / ::sysconf(_SC_PAGESIZE);
}

std::map<std::string, int> count_lines(const std::string& text)
{
    std::map<std::string, int> counts;
    for (const std::string& line : kit::split_lines(text))
        ++counts[line];
    return counts;
}

class DeviceReads : public testing::TestWithParam<std::tuple<std::string, kernel>> {
  protected:
    drop_kit::cache_watch watch;
    kit::temp_dir dir;

    void SetUp() override
    {
        if (auto why = kit::disk_unavailable(type()); !why.empty())
            GTEST_SKIP() << why;
        if (auto why = drop_kit::unavailable(path()); !why.empty())
            GTEST_SKIP() << why;
    }

    const std::string& type() const { return std::get<0>(GetParam()); }
    kernel path() const { return std::get<1>(GetParam()); }

    void expect_clean_drop(const std::string& prefix) const
    {
        kit::result r = drop_kit::sweepdrop(path(), {prefix});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }

    // Figures for the record: ctest --verbose shows them.
    void tell(const std::string& what, std::int64_t sectors) const
    {
        std::cout << "[ figures  ] " << type() << ", " << drop_kit::name_of(path()) << ": " << what << ": "
                  << sectors << " sectors (" << sectors * 512 / 1024 << " KiB), set " << SET_SECTORS
                  << " sectors\n";
        RecordProperty(what, static_cast<int>(sectors));
    }
};

TEST_P(DeviceReads, AfterSweepdropTheSweepReadsTheWholeSetFromTheDevice)
{
    kit::disk disk(dir.path(), type());
    const std::string prefix = disk / "f";
    ASSERT_EQ(kit::run_kit("sweepfill", {prefix, std::to_string(BLOCKS)}).status, 0);
    // A loaded machine may reclaim pages of the set at any moment: a few
    // (15990 of 16000 stayed), which the sweep below allows for as reads,
    // or in direct reclaim nearly all (16 stayed). A sweep brings the set
    // back; only a set that is not cached three times over fails.
    std::int64_t resident = 0;
    std::int64_t without = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            ASSERT_EQ(kit::run_kit("sweepverify", {prefix}).status, 0);
        }
        resident = drop_kit::resident_pages_of_set(prefix);
        if (resident < set_pages() * 19 / 20)
            continue;
        std::int64_t before = disk.device().sectors_read();
        kit::result cached = kit::run_kit("sweepverify", {prefix});
        ASSERT_EQ(cached.err, "");
        ASSERT_EQ(cached.status, 0);
        without = disk.device().sectors_read() - before;
        if (without < SET_SECTORS / 20)
            break;
    }
    if (resident < set_pages() * 19 / 20)
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    ASSERT_GE(resident, set_pages() * 19 / 20) << "the set is not cached after sweepfill and a sweep";
    tell("read by sweepverify without sweepdrop", without);
    if (without >= SET_SECTORS / 20)
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    EXPECT_LT(without, SET_SECTORS / 20) << "the sweep read the device although the set was cached";

    expect_clean_drop(prefix);
    EXPECT_EQ(drop_kit::resident_pages_of_set(prefix), 0);

    std::int64_t before = disk.device().sectors_read();
    kit::result verify = kit::run_kit("sweepverify", {prefix});
    EXPECT_EQ(verify.err, "");
    EXPECT_EQ(verify.status, 0);
    std::int64_t with = disk.device().sectors_read() - before;
    tell("read by sweepverify after sweepdrop", with);
    EXPECT_GE(with, SET_SECTORS);
    if (with > SET_SECTORS * 5 / 4)
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    EXPECT_LE(with, SET_SECTORS * 5 / 4) << "far more read than the set";
}

TEST_P(DeviceReads, DirtyDamageIsWrittenBackAndThenFoundOnTheDevice)
{
    kit::disk disk(dir.path(), type());
    const std::string prefix = disk / "f";
    ASSERT_EQ(kit::run_kit("sweepfill", {prefix, std::to_string(BLOCKS)}).status, 0);
    expect_clean_drop(prefix);
    // Into the page cache only: neither corrupter synchronises.
    ASSERT_EQ(kit::run_kit("sweepdamage", {prefix, "5"}).status, 0);
    ASSERT_EQ(kit::run_kit("corrupt", {prefix + "7", "12"}).status, 0);
    // btrfs writes back part of it already, to keep room for its metadata
    // on a small file system; what is still dirty must reach the device now.
    // Whoever writes it, it lands between the two readings of the counter.
    std::int64_t written_before = disk.device().sectors_written();
    std::optional<std::int64_t> dirty = drop_kit::dirty_pages_of_set(prefix);
    expect_clean_drop(prefix);
    std::int64_t written = disk.device().sectors_written() - written_before;
    EXPECT_EQ(drop_kit::resident_pages_of_set(prefix), 0);
    tell("written by sweepdrop after the damage", written);
    if (dirty) {
        tell("dirty before sweepdrop, in sectors", *dirty * page_sectors());
        EXPECT_GT(*dirty, 0) << "nothing left to write back";
        EXPECT_GE(written, *dirty * page_sectors()) << "dirty pages were not written back";
    }

    std::int64_t read_before = disk.device().sectors_read();
    kit::result verify = kit::run_kit("sweepverify", {prefix});
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(count_lines(verify.err),
              (std::map<std::string, int>{{"BAD BLOCK: value should be 5 but wasn't", 1000},
                                          {"BAD BLOCK: value should be 12 but wasn't", 1}}));
    EXPECT_EQ(verify.status, 0);
    std::int64_t read = disk.device().sectors_read() - read_before;
    tell("read by sweepverify of the damaged set", read);
    EXPECT_GE(read, SET_SECTORS) << "the damage was not read from the device";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DeviceReads,
                         testing::Combine(testing::Values("ext4", "btrfs"),
                                          testing::Values(kernel::cachestat, kernel::mincore)),
                         [](const testing::TestParamInfo<DeviceReads::ParamType>& info) {
                             return std::get<0>(info.param) + "_" +
                                    drop_kit::name_of(std::get<1>(info.param));
                         });

} // namespace
