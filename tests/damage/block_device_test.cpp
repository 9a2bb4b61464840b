// A block device in a set is what it always was: a file with offsets, read
// and written like a regular one. A loop device over a patterned image
// gives one; its end gives the real ENOSPC and EINVAL a device answers with.
#include "damage_kit.hpp"
#include "system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <unistd.h>

namespace {

constexpr std::int64_t BLOCKS = 16;

class BlockDevice : public testing::Test {
  protected:
    void SetUp() override
    {
        if (auto why = kit::loop_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        kit::write_patterned(image, BLOCKS);
        loop.emplace(image);
    }

    // The device's bytes as a reader of the device sees them.
    std::string device_bytes() const { return kit::read_file(loop->path()); }

    kit::temp_dir dir;
    std::string image = dir / "image";
    std::optional<kit::loop_device> loop;
};

TEST_F(BlockDevice, CorruptDamagesTheBlockInPlace)
{
    dkit::expect_silent_success(kit::run_kit("corrupt", {loop->path(), "3"}));
    EXPECT_EQ(dkit::first_difference(device_bytes(), dkit::damaged(kit::patterned_bytes(BLOCKS), 3)), "");
}

// A device does not grow: the block at its end is refused by the write, a
// block past it by the seek.
TEST_F(BlockDevice, BlockAtTheEndStopsAtTheWrite)
{
    kit::result r = kit::run_kit("corrupt", {loop->path(), std::to_string(BLOCKS)});
    dkit::expect_stop(r, "corrupt", loop->path(), "rc == (4096)", ENOSPC);
    EXPECT_EQ(dkit::first_difference(device_bytes(), kit::patterned_bytes(BLOCKS)), "");
}

TEST_F(BlockDevice, BlockPastTheEndStopsAtTheSeek)
{
    kit::result r = kit::run_kit("corrupt", {loop->path(), std::to_string(BLOCKS + 1)});
    dkit::expect_stop(r, "corrupt", loop->path(), "rc == (block * (4096))", EINVAL);
    EXPECT_EQ(dkit::first_difference(device_bytes(), kit::patterned_bytes(BLOCKS)), "");
}

// File 0 of the set is a link to the device; the others are regular files.
TEST_F(BlockDevice, SweepdamageDamagesItAsAMemberOfTheSet)
{
    std::string prefix = dir / "p";
    ASSERT_EQ(::symlink(loop->path().c_str(), (prefix + "0").c_str()), 0);
    for (int j = 1; j < 1000; ++j)
        kit::write_patterned(prefix + std::to_string(j), 2);
    dkit::expect_silent_success(kit::run_kit("sweepdamage", {prefix, "1"}));
    EXPECT_EQ(dkit::first_difference(device_bytes(), dkit::damaged(kit::patterned_bytes(BLOCKS), 1)), "");
    EXPECT_EQ(kit::read_file(prefix + "999"), dkit::damaged(kit::patterned_bytes(2), 1));
}

TEST_F(BlockDevice, VerifiersReadItAsAMemberOfTheSet)
{
    kit::mark_block(loop->path(), 4);
    std::string prefix = dir / "f";
    ASSERT_EQ(::symlink(loop->path().c_str(), (prefix + "0").c_str()), 0);
    kit::write_patterned(prefix + "1", 4);
    kit::mark_block(prefix + "1", 2);
    for (const char* program : {"sweepverify", "sweepverifypair"}) {
        kit::result r = kit::run_kit(program, {prefix});
        EXPECT_EQ(r.err, kit::bad_block_line(4) + kit::bad_block_line(2)) << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.status, 0) << program;
    }
}

} // namespace
