// Real read errors in the middle of a file: the audit names exactly the
// blocks that fail, with their errno, and reads on past them to the damage
// further on in the same file. The errors come from the eiofs fixture and
// from btrfs checksums refusing blocks changed behind its back.
#include "audit.hpp"
#include "btrfs_loop.hpp"
#include "eio_mount.hpp"
#include "system.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

using audit_test::summary;

// The lines with each @ replaced by the file's name.
std::string named(std::string lines, const std::string& name)
{
    for (auto at = lines.find('@'); at != std::string::npos; at = lines.find('@', at + name.size()))
        lines.replace(at, 1, name);
    return lines;
}

class EioAudit : public testing::Test {
  protected:
    void SetUp() override
    {
        if (auto why = eio_mount::unavailable(); !why.empty())
            GTEST_SKIP() << why;
    }

    kit::temp_dir backing;
};

TEST_F(EioAudit, EveryFailingBlockIsNamedAndTheDamageAfterItIsFound)
{
    // Block 70 and 71 fail together, 130 on its own, and 64 at the start of
    // one of the audit's large reads; the marker blocks lie after each.
    kit::write_patterned(backing / "f0", 200);
    for (std::int64_t b : {66, 100, 150, 199})
        kit::mark_block(backing / "f0", b);
    kit::write_patterned(backing / "f1", 8);
    kit::mark_block(backing / "f1", 7);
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
                         f1 + ": length 8 blocks: expected 200\n" + summary(2, 2, 203, 5, 5, 10));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

TEST_F(EioAudit, AFailingLastBlockEndsTheFileAndItsSizeIsStillTold)
{
    kit::write_patterned(backing / "f0", 3);
    std::filesystem::resize_file(backing / "f0", 10000); // the part block 2 fails
    kit::write_patterned(backing / "f1", 4);             // the whole block 3 fails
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

// A file that ends before the size it had at open, or changes size while
// it is read, is a finding: the audit reads up to the size at open and no
// further, so that it never names a block that was not there to be read.
TEST_F(EioAudit, AFileThatEndsEarlyOrChangesSizeWhileReadIsAFinding)
{
    struct early_end {
        const char* what;
        std::vector<eio_fault> faults;
        std::string lines; // after the name
        std::int64_t blocks;
        int findings;
    };
    const std::vector<early_end> cases = {
        {"cut to 3 blocks at the read of block 3",
         {{"f0", 3, 0, eio_action::resize, 3 * 4096}},
         ": read ended early: 12288 of 32768 bytes\n"
         "@: size changed while read: 32768 bytes at open, 12288 after\n",
         3, 2},
        {"a read that returns nothing at block 3 of a file that keeps its size",
         {{"f0", 3, 0, eio_action::eof}},
         ": read ended early: 12288 of 32768 bytes\n",
         3, 1},
        {"grown to 12 blocks at the read of block 2",
         {{"f0", 2, 0, eio_action::resize, 12 * 4096}},
         ": size changed while read: 32768 bytes at open, 49152 after\n",
         8, 1},
        {"grown, and block 8, past the end at open, fails",
         {{"f0", 2, 0, eio_action::resize, 12 * 4096}, {"f0", 8}},
         ": size changed while read: 32768 bytes at open, 49152 after\n",
         8, 1},
    };
    for (const auto& c : cases) {
        kit::write_patterned(backing / "f0", 8);
        eio_mount mount(backing.path(), c.faults);
        kit::result r = kit::run_kit("sweepaudit", {"--files", "1", mount / "f"});
        const std::string lines = named(mount / "f0" + c.lines, mount / "f0");
        EXPECT_EQ(r.out, lines + summary(1, 1, c.blocks, 0, 0, c.findings)) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.status, 5) << c.what;
    }
}

TEST_F(EioAudit, EachErrnoIsNamedAndARunHasOneErrno)
{
    kit::write_patterned(backing / "f0", 24);
    kit::mark_block(backing / "f0", 22);
    eio_mount mount(backing.path(),
                    {{"f0", 10, EIO}, {"f0", 11, ESTALE}, {"f0", 12, ESTALE}, {"f0", 20, EBADMSG}});
    kit::result r = kit::run_kit("sweepaudit", {"--files", "1", mount / "f"});
    const std::string f0 = mount / "f0";
    EXPECT_EQ(r.out, f0 + ": unreadable block 10 (1): EIO (Input/output error)\n" + //
                         f0 + ": unreadable blocks 11-12 (2): ESTALE (Stale file handle)\n" + f0 +
                         ": unreadable block 20 (1): EBADMSG (Bad message)\n" + //
                         f0 + ": bad block 22 (1): marker\n" + summary(1, 1, 20, 1, 4, 4));
    EXPECT_EQ(r.status, 5);
    r = kit::run_kit("sweepaudit", {"--json", "--files", "1", mount / "f"});
    EXPECT_NE(r.out.find("\"block\":11,\"count\":2,\"errno\":\"ESTALE\"}\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"block\":20,\"count\":1,\"errno\":\"EBADMSG\"}\n"), std::string::npos) << r.out;
}

// A read the storage refuses once and serves the next time is a finding of
// its own: the blocks the failed read covered and its errno, told apart
// from blocks that stay unreadable, and whatever the blocks hold is still
// found on the second try. A block is unreadable only when its own read
// fails twice in a row after the large read failed.
TEST_F(EioAudit, AReadThatFailsOnceIsToldAsIntermittent)
{
    struct once_case {
        const char* what;
        int failures; // reads touching block 3 that fail before one is served
        bool json;
        std::int64_t marker; // -1: none
        std::string lines;   // @ for the name
    };
    const std::string text = "@: intermittent read error, blocks 0-15 (16): EIO (Input/output error), read on a "
                             "second try\n";
    const std::string json = "{\"kind\":\"intermittent\",\"index\":0,\"name\":\"@\",\"block\":0,\"count\":16,"
                             "\"errno\":\"EIO\"}\n";
    const std::vector<once_case> cases = {
        {"text", 1, false, -1, text + summary(1, 1, 16, 0, 0, 1)},
        {"JSON", 1, true, -1,
         json + "{\"kind\":\"summary\",\"names\":1,\"files\":1,\"blocks\":16,\"bad_blocks\":0,"
                "\"unreadable_blocks\":0,\"findings\":1}\n"},
        {"a marker in the range", 1, false, 9, text + "@: bad block 9 (1): marker\n" + summary(1, 1, 16, 1, 0, 2)},
        {"a marker in the range, JSON", 1, true, 9,
         json + "{\"kind\":\"bad\",\"index\":0,\"name\":\"@\",\"first\":9,\"count\":1,\"cause\":\"marker\"}\n"
                "{\"kind\":\"summary\",\"names\":1,\"files\":1,\"blocks\":16,\"bad_blocks\":1,"
                "\"unreadable_blocks\":0,\"findings\":2}\n"},
        {"the first read of block 3 alone fails too", 2, false, 9,
         text + "@: bad block 9 (1): marker\n" + summary(1, 1, 16, 1, 0, 2)},
        {"block 3 fails on both reads of its own", 3, false, 9,
         "@: unreadable block 3 (1): EIO (Input/output error)\n@: bad block 9 (1): marker\n" +
             summary(1, 1, 15, 1, 1, 2)},
    };
    for (const auto& c : cases) {
        kit::write_patterned(backing / "f0", 16);
        if (c.marker >= 0)
            kit::mark_block(backing / "f0", c.marker);
        const std::vector<eio_fault> faults(c.failures, {"f0", 3, EIO, eio_action::once});
        eio_mount mount(backing.path(), faults);
        std::vector<std::string> args = {"--files", "1", mount / "f"};
        if (c.json)
            args.insert(args.begin(), "--json");
        kit::result r = kit::run_kit("sweepaudit", args);
        const std::string lines = named(c.lines, mount / "f0");
        EXPECT_EQ(r.out, lines) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.status, 5) << c.what;
    }
}

// In a stamped set the audit reads every file's first block before its own
// pass, to learn the generation: a read of one that fails once is not
// hidden by it. Where the audit's own read then succeeds, the failure is
// told; where that fails too, the block is unreadable, as always.
TEST_F(EioAudit, AFirstBlockThatFailsOnceInAStampedSetIsStillTold)
{
    for (const char* generation : {"1", "2"}) {
        std::vector<std::string> args = {"--stamp", backing / "f", "4"};
        if (generation[0] == '2')
            args.insert(args.begin() + 1, {"--generation", generation});
        kit::result r = kit::run_kit("sweepfill", args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string first = kit::read_file(backing / "f0").substr(0, 16);
    std::uint64_t id = 0;
    std::memcpy(&id, first.data() + 8, sizeof id);
    char set[17];
    std::snprintf(set, sizeof set, "%016llx", static_cast<unsigned long long>(id));
    eio_mount mount(backing.path(), {{"f1", 0, EIO, eio_action::once}, {"f2", 0}});
    kit::result r = kit::run_kit("sweepaudit", {"--files", "3", mount / "f"});
    std::string last = summary(3, 3, 11, 0, 1, 2);
    last.pop_back();
    EXPECT_EQ(r.out, (mount / "f1") + ": intermittent read error, block 0 (1): EIO (Input/output error), read on a "
                                      "second try\n" +
                         (mount / "f2") + ": unreadable block 0 (1): EIO (Input/output error)\n" + last +
                         "; stamped set " + set + ", generation 2 expected (file 0 block 0's)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// The audit's first read of f0 waits on the server until a signal
// interrupts it; the read is made again and the file audited whole.
TEST_F(EioAudit, AnInterruptedReadIsMadeAgain)
{
    kit::write_patterned(backing / "f0", 8);
    kit::mark_block(backing / "f0", 6);
    eio_mount mount(backing.path(), {{"f0", 2, EIO, eio_action::interrupt}});
    // SIGSTOP interrupts the waiting read and the server answers with EINTR;
    // the audit sees it once it runs again.
    auto [r, reached] = run_while_waiting(mount, "sweepaudit", {"--files", "1", mount / "f"},
                                          [](std::optional<pid_t> reader) {
                                              if (reader)
                                                  stop_and_continue(*reader);
                                          });
    ASSERT_TRUE(reached) << "the audit never read block 2 of f0: " << r.err;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, (mount / "f0") + ": bad block 6 (1): marker\n" + summary(1, 1, 8, 1, 0, 1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// The server dies while the audit waits on f1: every block of f1 is then
// unreadable, each told, and every name after it fails to open, each told.
TEST_F(EioAudit, AServerThatDiesLeavesEveryBlockAndNameAfterItAccountedFor)
{
    kit::write_patterned(backing / "f0", 4);
    kit::mark_block(backing / "f0", 1);
    kit::write_patterned(backing / "f1", 4);
    kit::write_patterned(backing / "f2", 4);
    eio_mount mount(backing.path(), {{"f1", 0, EIO, eio_action::hang}});
    auto [r, reached] = run_while_waiting(mount, "sweepaudit", {"--files", "4", mount / "f"},
                                          [&](std::optional<pid_t>) { mount.kill_server(); });
    ASSERT_TRUE(reached) << "the audit never reached f1: " << r.err;
    ASSERT_FALSE(r.timed_out);
    const std::string lost = std::string(" (") + std::strerror(ENOTCONN) + ")\n";
    EXPECT_EQ(r.out, (mount / "f0") + ": bad block 1 (1): marker\n" + (mount / "f1") +
                         ": unreadable blocks 0-3 (4): ENOTCONN" + lost + (mount / "f2") +
                         ": open error: ENOTCONN" + lost + (mount / "f3") + ": open error: ENOTCONN" + lost +
                         summary(4, 2, 4, 1, 4, 4));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// A btrfs of 16-block files for each test, f its prefix.
class BtrfsAudit : public testing::Test {
  protected:
    void SetUp() override
    {
        if (auto why = btrfs_loop::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        disk.emplace(work.path());
        f = disk->mnt() + "/f";
        ASSERT_EQ(kit::run_kit("sweepfill", {f, "16"}).status, 0);
    }

    kit::temp_dir work;
    std::optional<btrfs_loop::image> disk;
    std::string f;
};

TEST_F(BtrfsAudit, AChecksumFailureIsNamedByItsBlockAndTheDamageAfterItIsFound)
{
    // Damage written through the file system has a good checksum: it must
    // be found after the block btrfs refuses.
    ASSERT_EQ(kit::run_kit("corrupt", {f + "2", "11"}).status, 0);
    disk->fail({{"f2", 6}});
    kit::result r = kit::run_kit("sweepaudit", {"--files", "4", "--blocks", "16", f});
    EXPECT_EQ(r.out, f + "2: unreadable block 6 (1): EIO (Input/output error)\n" + f +
                         "2: bad block 11 (1): marker\n" + summary(4, 4, 63, 1, 1, 2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// A verifier's read of a block btrfs refuses leaves the kernel's failed
// folio in the cache, which fails the good blocks around the bad one too;
// the audit reads that range afresh, so that it names block 7 alone.
TEST_F(BtrfsAudit, AfterAVerifiersReadTheAuditNamesTheRefusedBlockAlone)
{
    disk->fail({{"f0", 7}});
    EXPECT_EQ(kit::run_kit("sweepverify", {f}).out, kit::read_error_line(0));
    kit::result r = kit::run_kit("sweepaudit", {"--files", "1", f});
    EXPECT_EQ(r.out, f + "0: unreadable block 7 (1): EIO (Input/output error)\n" + summary(1, 1, 15, 0, 1, 1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// btrfs reads a file in folios of many blocks; one block it refuses fails
// the whole folio, fresh from the device or as a verifier's read left it in
// the cache. The audit names each refused block alone and still finds the
// marker among the good blocks beside it.
TEST(BtrfsFolioAudit, OnlyTheRefusedBlocksAreNamedWhateverTheFolio)
{
    if (auto why = btrfs_loop::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    for (bool verified_first : {false, true}) {
        kit::temp_dir work;
        btrfs_loop::image disk(work.path());
        const std::string f = disk.mnt() + "/f";
        kit::write_patterned(f + "0", 64);
        kit::mark_block(f + "0", 42);
        disk.fail({{"f0", 5}, {"f0", 40}});
        if (verified_first) {
            EXPECT_EQ(kit::run_kit("sweepverify", {f}).out, kit::read_error_line(0));
        }
        kit::result r = kit::run_kit("sweepaudit", {"--files", "1", f});
        EXPECT_EQ(r.out, f + "0: unreadable block 5 (1): EIO (Input/output error)\n" + f +
                             "0: unreadable block 40 (1): EIO (Input/output error)\n" + f +
                             "0: bad block 42 (1): marker\n" + summary(1, 1, 62, 1, 2, 3))
            << (verified_first ? "after a verifier's read" : "on a fresh cache");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 5);
    }
}

} // namespace

// XFS on a loop device whose image is a file of an eiofs mount that fails
// one 4096-byte block of it, under a read_ahead_kb of 2560: XFS reads the
// file in folios of up to 1 MiB then, each failed as a whole for the one
// block the device refused (blocks 768-1023 after a verifier's read). Only
// that block is named, and the marker ten blocks after it, in the same
// folio, is found.
class XfsOverFuseAudit : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string why = kit::disk_unavailable("xfs");
        if (why.empty())
            why = eio_mount::unavailable();
        if (why.empty() && !kit::on_path("filefrag"))
            why = "no filefrag on PATH";
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    // f0 of 1100 blocks with a marker at 1010, on an XFS image in backing;
    // the block of the image under block 1000 of f0.
    std::int64_t make_image() const
    {
        kit::disk made(backing.path(), "xfs");
        kit::write_patterned(made / "f0", 1100);
        kit::mark_block(made / "f0", 1010);
        kit::must({"sync", "--data", made / "f0"});
        const std::int64_t refused = kit::extent_offset(made / "f0", 1000) / 4096;
        made.unmount();
        return refused;
    }

    kit::temp_dir backing;
    kit::temp_dir work;
};

TEST_F(XfsOverFuseAudit, OnlyTheRefusedBlockIsNamedWhateverTheFolio)
{
    const std::int64_t refused = make_image();
    for (bool verified_first : {false, true}) {
        eio_mount served(backing.path(), {{"image", refused}});
        kit::loop_device loop(served / "image");
        const std::string read_ahead =
            "/sys/block/" + std::filesystem::path(loop.path()).filename().string() + "/queue/read_ahead_kb";
        kit::write_file(read_ahead, "2560\n");
        ASSERT_EQ(kit::read_file(read_ahead), "2560\n");
        std::filesystem::create_directories(work / "mnt");
        kit::mount xfs("xfs", loop.path(), work / "mnt", "ro");
        const std::string f = work / "mnt/f";
        if (verified_first) {
            EXPECT_EQ(kit::run_kit("sweepverify", {f}).out, kit::read_error_line(0));
        }
        kit::result r = kit::run_kit("sweepaudit", {"--files", "1", f});
        const char* when = verified_first ? "after a verifier's read" : "on a fresh cache";
        EXPECT_EQ(r.out, f + "0: unreadable block 1000 (1): EIO (Input/output error)\n" + f +
                             "0: bad block 1010 (1): marker\n" + summary(1, 1, 1099, 1, 1, 2))
            << when;
        EXPECT_EQ(r.err, "") << when;
        EXPECT_EQ(r.status, 5) << when;
    }
}

// A name of the set may be a link to a disk under test: the audit reads a
// block device to its end, as it reads a file, with lseek to find the end.
TEST(BlockDeviceAudit, ABlockDeviceInTheSetIsReadAndCheckedLikeAFile)
{
    if (auto why = kit::loop_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir work;
    kit::write_patterned(work / "disk", 8);
    kit::mark_block(work / "disk", 5);
    kit::loop_device loop(work / "disk");
    std::filesystem::create_symlink(loop.path(), work / "f0");
    kit::result r = kit::run_kit("sweepaudit", {"--files", "1", "--blocks", "8", work / "f"});
    EXPECT_EQ(r.out, work / "f0: bad block 5 (1): marker\n" + summary(1, 1, 8, 1, 0, 1));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}
