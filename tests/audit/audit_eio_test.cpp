// Real read errors in the middle of a file: the audit names exactly the
// blocks that fail, with their errno, and reads on past them to the damage
// further on in the same file. The errors come from the eiofs fixture and
// from btrfs checksums refusing blocks changed behind its back.
#include "audit.hpp"
#include "btrfs_loop.hpp"
#include "eio_mount.hpp"

#include <filesystem>

namespace {

using audit_test::summary;

class EioAudit : public testing::Test {
  protected:
    void SetUp() override
    {
        if (auto why = eio_mount::unavailable(); !why.empty())
            GTEST_SKIP() << why;
    }

    kit::temp_dir backing;

    std::string path(const std::string& name) const { return backing / name; }
};

TEST_F(EioAudit, EveryFailingBlockIsNamedAndTheDamageAfterItIsFound)
{
    // Block 70 and 71 fail together, 130 on its own, and 64 at the start of
    // one of the audit's large reads; the marker blocks lie after each.
    kit::write_patterned(path("f0"), 200);
    for (std::int64_t b : {66, 100, 150, 199})
        kit::mark_block(path("f0"), b);
    kit::write_patterned(path("f1"), 8);
    kit::mark_block(path("f1"), 7);
    eio_mount mount(backing.path(), {{"f0", 70}, {"f0", 71}, {"f0", 130}, {"f0", 64}, {"f1", 3}});
    kit::result r = kit::run_kit("sweepaudit", {"--files", "2", mount / "f"});
    const std::string f0 = mount / "f0";
    const std::string f1 = mount / "f1";
    EXPECT_EQ(r.out, f0 + ": unreadable block 64 (1): EIO (Input/output error)\n" + //
                         f0 + ": bad block 66 (1): marker\n" +                      //
                         f0 + ": unreadable blocks 70-71 (2): EIO (Input/output error)\n" + f0 +
                         ": bad block 100 (1): marker\n" +                               //
                         f0 + ": unreadable block 130 (1): EIO (Input/output error)\n" + //
                         f0 + ": bad block 150 (1): marker\n" +                          //
                         f0 + ": bad block 199 (1): marker\n" +                          //
                         f1 + ": unreadable block 3 (1): EIO (Input/output error)\n" +   //
                         f1 + ": bad block 7 (1): marker\n" +                            //
                         summary(2, 2, 203, 5, 5, 9));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

TEST_F(EioAudit, AFailingLastBlockEndsTheFileAndItsSizeIsStillTold)
{
    kit::write_patterned(path("f0"), 3);
    std::filesystem::resize_file(path("f0"), 10000); // the part block 2 fails
    kit::write_patterned(path("f1"), 4);             // the whole block 3 fails
    eio_mount mount(backing.path(), {{"f0", 2}, {"f1", 3}});
    kit::result r = kit::run_kit("sweepaudit", {"--json", "--files", "2", mount / "f"});
    const std::string f0 = mount / "f0";
    const std::string f1 = mount / "f1";
    EXPECT_EQ(r.out, "{\"kind\":\"read_error\",\"index\":0,\"name\":\"" + f0 +
                         "\",\"block\":2,\"count\":1,\"errno\":\"EIO\"}\n"
                         "{\"kind\":\"not_whole\",\"index\":0,\"name\":\"" +
                         f0 +
                         "\",\"bytes\":10000}\n"
                         "{\"kind\":\"read_error\",\"index\":1,\"name\":\"" +
                         f1 +
                         "\",\"block\":3,\"count\":1,\"errno\":\"EIO\"}\n"
                         "{\"kind\":\"summary\",\"names\":2,\"files\":2,\"blocks\":5,\"bad_blocks\":0,"
                         "\"unreadable_blocks\":2,\"findings\":3}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

TEST(BtrfsAudit, AChecksumFailureIsNamedByItsBlockAndTheDamageAfterItIsFound)
{
    if (auto why = btrfs_loop::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir work;
    btrfs_loop::image disk(work.path());
    const std::string f = disk.mnt() + "/f";
    ASSERT_EQ(kit::run_kit("sweepfill", {f, "16"}).status, 0);
    // Damage written through the file system has a good checksum: it must
    // be found after the block btrfs refuses.
    ASSERT_EQ(kit::run_kit("corrupt", {f + "2", "11"}).status, 0);
    disk.fail({{"f2", 6}});
    kit::result r = kit::run_kit("sweepaudit", {"--files", "4", "--blocks", "16", f});
    EXPECT_EQ(r.out, f + "2: unreadable block 6 (1): EIO (Input/output error)\n" + f +
                         "2: bad block 11 (1): marker\n" + summary(4, 4, 63, 1, 1, 2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

} // namespace

// A name of the set may be a link to a disk under test: the audit reads a
// block device to its end, as it reads a file, with lseek to find the end.
TEST(BlockDeviceAudit, ABlockDeviceInTheSetIsReadAndCheckedLikeAFile)
{
    if (auto why = btrfs_loop::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir work;
    kit::write_patterned(work / "disk", 8);
    kit::mark_block(work / "disk", 5);
    btrfs_loop::loop_device loop(work / "disk");
    std::filesystem::create_symlink(loop.path(), work / "f0");
    kit::result r = kit::run_kit("sweepaudit", {"--files", "1", "--blocks", "8", work / "f"});
    EXPECT_EQ(r.out, work / "f0: bad block 5 (1): marker\n" + summary(1, 1, 8, 1, 0, 1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}
