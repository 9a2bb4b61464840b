// EIO from a real kernel file system (btrfs_loop.hpp): checksum failures
// are read errors to both verifiers, and the sweep goes on past them.
#include "btrfs_loop.hpp"
#include "kit.hpp"

#include <gtest/gtest.h>

namespace {

// File 3 fails on block 2, the first of the pair (2, 3); file 5 on block 1,
// the second of the pair (0, 1), where an 8192-byte read returns 4096 bytes
// before the EIO. File 7 is damaged through the file system, so its
// checksum is good and its bad block must still be reported after the errors.
const std::vector<btrfs_loop::file_block> CHECKSUM_FAILURES = {{"f3", 2}, {"f5", 1}};

TEST(btrfs_eio, checksum_failures_are_read_errors_and_the_sweep_goes_on)
{
    if (auto why = btrfs_loop::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir work;
    btrfs_loop::image disk(work.path());
    const std::string mnt = disk.mnt();
    ASSERT_EQ(kit::run_kit("sweepfill", {mnt + "/f", "4"}).status, 0);
    ASSERT_EQ(kit::run_kit("corrupt", {mnt + "/f7", "3"}).status, 0);
    disk.fail(CHECKSUM_FAILURES);

    const std::string read_errors = kit::read_error_line(3) + kit::read_error_line(5);
    auto one = kit::run_kit("sweepverify", {mnt + "/f"});
    EXPECT_EQ(one.out, read_errors);
    EXPECT_EQ(one.err, kit::bad_block_line(3));
    EXPECT_EQ(one.status, 0);

    auto pair = kit::run_kit("sweepverifypair", {mnt + "/f"});
    EXPECT_EQ(pair.out, read_errors);
    EXPECT_EQ(pair.err, kit::bad_block_line(2));
    EXPECT_EQ(pair.status, 0);
}

} // namespace
