// corrupt as a user runs it: one file, one block, and every way the open,
// the seek and the write can fall short, each produced by a real fault.
#include "damage_kit.hpp"
#include "special.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace {

using dkit::BLOCK;

class Corrupt : public testing::Test {
  protected:
    kit::temp_dir dir;
    std::string file = dir / "f";

    kit::result corrupt(const std::string& block, const kit::run_options& options = {})
    {
        return kit::run_kit("corrupt", {file, block}, options);
    }
};

// A patterned file of `blocks` blocks once block `target` has been damaged.
std::string damaged_pattern(std::int64_t blocks, std::int64_t target)
{
    return dkit::damaged(kit::patterned_bytes(blocks), target);
}

// --- Exact bytes -------------------------------------------------------------

struct placement {
    const char* name;
    std::int64_t blocks; // of the patterned file before the run
    std::int64_t target;
};

void PrintTo(const placement& p, std::ostream* os)
{
    *os << p.name;
}

class CorruptPlacement : public Corrupt, public testing::WithParamInterface<placement> {};

TEST_P(CorruptPlacement, OverwritesExactlyTheTargetBlock)
{
    const placement& p = GetParam();
    kit::write_patterned(file, p.blocks);
    dkit::expect_silent_success(corrupt(std::to_string(p.target)));
    EXPECT_EQ(dkit::first_difference(kit::read_file(file), damaged_pattern(p.blocks, p.target)), "");
}

INSTANTIATE_TEST_SUITE_P(Blocks, CorruptPlacement,
                         testing::Values(placement{"first", 8, 0}, placement{"middle", 8, 3},
                                         placement{"last", 8, 7}, placement{"just_past_the_end", 8, 8},
                                         placement{"past_the_end_with_a_gap", 2, 5},
                                         placement{"in_an_empty_file", 0, 0},
                                         placement{"far_into_an_empty_file", 0, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Corrupt, Block0BecomesTheMarkerBytesOnDisk)
{
    kit::write_patterned(file, 4);
    dkit::expect_silent_success(corrupt("0"));
    std::string bytes = kit::read_file(file);
    ASSERT_EQ(bytes.size(), 4u * BLOCK);
    for (std::size_t w = 0; w < BLOCK / 4; ++w)
        ASSERT_EQ(bytes.substr(4 * w, 4), std::string("\x40\xE2\x01\x00", 4)) << "word " << w;
    EXPECT_EQ(bytes.substr(BLOCK), kit::patterned_bytes(3, 1));
}

TEST_F(Corrupt, GapLeftByAWritePastTheEndReadsAsZeros)
{
    kit::write_patterned(file, 2);
    dkit::expect_silent_success(corrupt("5"));
    ASSERT_EQ(dkit::file_size(file), 6 * BLOCK);
    EXPECT_EQ(dkit::read_at(file, 2 * BLOCK, 3 * BLOCK), std::string(3 * BLOCK, '\0'));
    EXPECT_EQ(dkit::read_at(file, 5 * BLOCK, BLOCK), kit::marker_block());
}

TEST_F(Corrupt, SecondRunOnTheSameBlockSucceedsAndChangesNothingMore)
{
    kit::write_patterned(file, 6);
    dkit::expect_silent_success(corrupt("2"));
    std::string once = kit::read_file(file);
    dkit::expect_silent_success(corrupt("2"));
    EXPECT_EQ(dkit::first_difference(kit::read_file(file), once), "");
    EXPECT_EQ(dkit::first_difference(once, damaged_pattern(6, 2)), "");
}

TEST_F(Corrupt, TakesThePathUnchangedWithNoIndexAppended)
{
    kit::write_patterned(file, 2);
    kit::write_patterned(file + "0", 2);
    dkit::dir_watch watch(dir.path());
    dkit::expect_silent_success(corrupt("1"));
    EXPECT_EQ(watch.opened(), std::set<std::string>{"f"});
    EXPECT_EQ(kit::read_file(file + "0"), kit::patterned_bytes(2));
}

// The pattern of block 123456 is the marker itself: the write happens, and
// leaves the block as it was.
TEST_F(Corrupt, Block123456IsWrittenWithTheBytesAlreadyThere)
{
    constexpr std::int64_t B = 123456;
    kit::write_file(file, "");
    ASSERT_EQ(::truncate(file.c_str(), (B + 2) * BLOCK), 0);
    kit::write_at(file, (B - 1) * BLOCK, kit::patterned_bytes(3, B - 1));
    dkit::dir_watch watch(dir.path());
    dkit::expect_silent_success(corrupt("123456"));
    EXPECT_EQ(watch.modified(), std::set<std::string>{"f"});
    EXPECT_EQ(dkit::file_size(file), (B + 2) * BLOCK);
    EXPECT_EQ(dkit::read_at(file, (B - 1) * BLOCK, 3 * BLOCK), kit::patterned_bytes(3, B - 1));
    EXPECT_EQ(dkit::read_at(file, B * BLOCK, BLOCK), kit::marker_block());
}

// --- The block number as the command line gives it ----------------------------

struct spelling {
    std::string text;
    std::int64_t block;
};

void PrintTo(const spelling& s, std::ostream* os)
{
    *os << dkit::shown(s.text) << " -> block " << s.block;
}

class CorruptSpelling : public Corrupt, public testing::WithParamInterface<spelling> {};

TEST_P(CorruptSpelling, DamagesTheBlockTheArgumentReadsAs)
{
    kit::write_patterned(file, 16);
    dkit::expect_silent_success(corrupt(GetParam().text));
    EXPECT_EQ(dkit::first_difference(kit::read_file(file), damaged_pattern(16, GetParam().block)), "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, CorruptSpelling,
                         testing::Values(spelling{" 7", 7}, spelling{"\t7", 7}, spelling{"\n7", 7},
                                         spelling{"+7", 7}, spelling{"-0", 0}, spelling{"12abc", 12},
                                         spelling{"abc", 0}, spelling{"", 0}, spelling{"-", 0},
                                         spelling{"+", 0}, spelling{"0000000000000000000012", 12}));

// Probes whether this file system can hold a byte at offset, so that a
// refusal by the file system is not taken for the program's.
bool holds_offset(const std::string& probe, std::int64_t offset)
{
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
    bool ok = fd >= 0 && ::pwrite(fd, "x", 1, static_cast<off_t>(offset)) == 1;
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.c_str());
    return ok;
}

TEST_F(Corrupt, ReachesTheLargest32BitBlock)
{
    constexpr std::int64_t B = 2147483647;
    if (!holds_offset(dir / "probe", (B + 1) * BLOCK - 1))
        GTEST_SKIP() << "the file system under " << dir.path() << " cannot hold an 8 TiB sparse file";
    kit::write_patterned(file, 1);
    dkit::expect_silent_success(corrupt("2147483647"));
    EXPECT_EQ(dkit::file_size(file), (B + 1) * BLOCK);
    EXPECT_EQ(dkit::read_at(file, B * BLOCK, BLOCK), kit::marker_block());
    EXPECT_EQ(dkit::read_at(file, 0, BLOCK), kit::patterned_bytes(1));
    ::unlink(file.c_str());
}

// The lowest 32-bit number is still a block number: refused by the seek, as
// every negative one is, and never wrapped round to a block that exists.
TEST_F(Corrupt, TakesTheLowest32BitBlockAndStopsAtTheSeek)
{
    kit::write_patterned(file, 4);
    dkit::dir_watch watch(dir.path());
    kit::result r = corrupt("-2147483648");
    dkit::expect_stop(r, "corrupt", file, "rc == (block * (4096))", EINVAL);
    EXPECT_NE(r.err.find("-2147483648"), std::string::npos) << r.err;
    EXPECT_TRUE(watch.modified().empty());
    EXPECT_EQ(kit::read_file(file), kit::patterned_bytes(4));
}

struct out_of_range {
    std::string text;
};

void PrintTo(const out_of_range& o, std::ostream* os)
{
    *os << dkit::shown(o.text);
}

class CorruptOutOfRange : public Corrupt, public testing::WithParamInterface<out_of_range> {};

TEST_P(CorruptOutOfRange, RefusesBeforeOpeningTheFile)
{
    kit::write_patterned(file, 4);
    dkit::dir_watch watch(dir.path());
    dkit::expect_refused(corrupt(GetParam().text), "corrupt");
    EXPECT_TRUE(watch.opened().empty()) << "the file was opened";
    EXPECT_EQ(kit::read_file(file), kit::patterned_bytes(4));
}

INSTANTIATE_TEST_SUITE_P(Arguments, CorruptOutOfRange,
                         testing::Values(out_of_range{"2147483648"}, out_of_range{"-2147483649"},
                                         out_of_range{"4294967296"}, out_of_range{"4294967303"},
                                         out_of_range{std::string(100, '9')},
                                         out_of_range{std::string("-").append(100, '9')}));

// --- Stops -------------------------------------------------------------------

TEST_F(Corrupt, MissingFileStopsAtTheOpenAndIsNotCreated)
{
    dkit::expect_stop(corrupt("0"), "corrupt", file, "fd > -1", ENOENT);
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << "corrupt created " << file;
}

// A path may run to 4095 bytes; the diagnostic must still quote the
// condition, whatever the length of the name it carries.
TEST_F(Corrupt, MissingFileWithALongPathStillQuotesTheCondition)
{
    std::string deep = dir / "missing";
    while (deep.size() < 4000)
        deep += "/" + std::string(200, 'd');
    dkit::expect_stop(kit::run_kit("corrupt", {deep, "0"}), "corrupt", deep, "fd > -1", ENOENT);
}

TEST_F(Corrupt, DirectoryStopsAtTheOpen)
{
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    dkit::expect_stop(corrupt("0"), "corrupt", file, "fd > -1", EISDIR);
}

// As root, permission bits do not stop a write; the user nobody feels them.
TEST_F(Corrupt, FileWithoutWritePermissionStopsAtTheOpen)
{
    kit::write_patterned(file, 2);
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    kit::result r;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root, and without setpriv there is no way to drop the rights";
        dkit::open_up(dir.path());
        r = kit::run(dkit::as_nobody("corrupt", {file, "0"}));
    } else {
        r = corrupt("0");
    }
    dkit::expect_stop(r, "corrupt", file, "fd > -1", EACCES);
    EXPECT_EQ(kit::read_file(file), kit::patterned_bytes(2));
}

TEST_F(Corrupt, ReadOnlyFileSystemStopsAtTheOpen)
{
    dkit::scratch_fs fs("size=1m");
    if (!fs.missing().empty())
        GTEST_SKIP() << fs.missing();
    std::string ro_file = fs / "f";
    kit::write_patterned(ro_file, 2);
    fs.make_read_only();
    dkit::expect_stop(kit::run_kit("corrupt", {ro_file, "0"}), "corrupt", ro_file, "fd > -1", EROFS);
    EXPECT_EQ(kit::read_file(ro_file), kit::patterned_bytes(2));
}

TEST_F(Corrupt, NegativeBlockStopsAtTheSeekWithNothingWritten)
{
    kit::write_patterned(file, 4);
    dkit::dir_watch watch(dir.path());
    dkit::expect_stop(corrupt("-1"), "corrupt", file, "rc == (block * (4096))", EINVAL);
    EXPECT_TRUE(watch.modified().empty());
    EXPECT_EQ(kit::read_file(file), kit::patterned_bytes(4));
}

// Some files of /proc are regular files whose seek succeeds without moving:
// a seek that does not fail yet lands elsewhere must stop the run just the
// same. clear_refs is the corrupter's own, and it is never written.
TEST_F(Corrupt, SeekThatLandsElsewhereStopsAtTheSeek)
{
    const std::string proc_file = "/proc/self/clear_refs";
    int probe = ::open(proc_file.c_str(), O_WRONLY);
    if (probe < 0)
        GTEST_SKIP() << "no writable " << proc_file << " here";
    bool lands_elsewhere = ::lseek(probe, 5 * BLOCK, SEEK_SET) != 5 * BLOCK;
    ::close(probe);
    if (!lands_elsewhere)
        GTEST_SKIP() << "this kernel moves the offset of " << proc_file;
    kit::result r = kit::run_kit("corrupt", {proc_file, "5"});
    dkit::expect_stop(r, "corrupt", proc_file, "rc == (block * (4096))", 0);
    EXPECT_NE(r.err.find("landed elsewhere"), std::string::npos) << r.err;
}

// --- Files that are no patterned file ------------------------------------------

// A special file made in the test's directory, or a device of the system's.
using special_target = std::variant<kit::special, const char*>;

struct special_case {
    const char* name;
    special_target target;
    const char* phrase;
    const char* block;
};

void PrintTo(const special_case& c, std::ostream* os)
{
    *os << c.name;
}

class CorruptSpecial : public Corrupt, public testing::WithParamInterface<special_case> {
  protected:
    // The path to hand corrupt.
    std::string make_special()
    {
        if (const auto* device = std::get_if<const char*>(&GetParam().target))
            return *device;
        reader_ = kit::make_special(std::get<kit::special>(GetParam().target), file);
        return file;
    }

    kit::fifo_end reader_;
};

// A FIFO without a reader would stall the open, a waiting reader would
// take the marker, and a device would swallow it or fail the write: each
// is refused before anything is written, and no run waits on one.
TEST_P(CorruptSpecial, IsRefusedWithNothingWritten)
{
    const std::string target = make_special();
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        GTEST_SKIP() << "no " << target << " here";
    kit::result r = kit::run_kit("corrupt", {target, GetParam().block}, kit::with_deadline());
    dkit::expect_special_refused(r, "corrupt", target, GetParam().phrase);
    if (reader_) {
        char byte;
        EXPECT_EQ(::read(reader_.fd(), &byte, 1), 0) << "something was written into the FIFO";
    }
    if (GetParam().target == special_target{kit::special::zero_link}) {
        char link[64] = {};
        EXPECT_EQ(::readlink(file.c_str(), link, sizeof link - 1), 9);
        EXPECT_STREQ(link, "/dev/zero");
    }
}

// Block 0 where a device would take the write, or land its seek at the
// only offset it has; block 5 where only the seek could tell.
INSTANTIATE_TEST_SUITE_P(
    Files, CorruptSpecial,
    testing::Values(special_case{"fifo_without_a_reader", kit::special::fifo, "a FIFO", "0"},
                    special_case{"fifo_with_a_reader", kit::special::fifo_with_reader, "a FIFO", "0"},
                    special_case{"socket", kit::special::socket, "a socket", "0"},
                    special_case{"link_to_dev_zero", kit::special::zero_link, "a character device", "0"},
                    special_case{"dev_null", "/dev/null", "a character device", "5"},
                    special_case{"dev_full", "/dev/full", "a character device", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Closed standard streams and odd names ----------------------------------

// With descriptor 2 closed, the file opened next would take its number, and
// the seek's diagnostic would be written into it.
TEST_F(Corrupt, ClosedStandardErrorNeverTakesTheDiagnostic)
{
    kit::write_patterned(file, 4);
    dkit::expect_silent_stop(corrupt("-1", dkit::with_closed({STDERR_FILENO})));
    EXPECT_EQ(dkit::first_difference(kit::read_file(file), kit::patterned_bytes(4)), "");
}

TEST_F(Corrupt, ClosedStandardStreamsLeaveARunThatSucceedsAsItWas)
{
    for (const std::vector<int>& fds : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1, 2}}) {
        kit::write_patterned(file, 4);
        kit::result r = corrupt("1", dkit::with_closed(fds));
        EXPECT_EQ(r.status, 0) << fds.size() << " closed, the first " << fds[0];
        EXPECT_EQ(dkit::first_difference(kit::read_file(file), damaged_pattern(4, 1)), "")
            << fds.size() << " closed, the first " << fds[0];
    }
}

class CorruptOddName : public Corrupt, public testing::WithParamInterface<kit::odd_name> {};

// Whatever bytes the name holds, a diagnostic is one line: a newline cannot
// split it, nor an escape sequence reach the terminal.
TEST_P(CorruptOddName, DiagnosticIsOneLineWithTheNameEscaped)
{
    const std::string odd = dir / GetParam().name;
    const std::string shown = dir / GetParam().escaped;
    ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
    kit::write_patterned(odd + "/f", 4);

    kit::result seek = kit::run_kit("corrupt", {odd + "/f", "-1"});
    EXPECT_EQ(seek.err, "corrupt: " + shown +
                            "/f: seek to block -1 (byte -4096): rc == (block * (4096)) failed: " +
                            std::strerror(EINVAL) + "\n");
    EXPECT_EQ(seek.status, 2);
    kit::result open = kit::run_kit("corrupt", {odd + "/g", "0"});
    EXPECT_EQ(open.err,
              "corrupt: " + shown + "/g: open for writing: fd > -1 failed: " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(open.status, 2);
    EXPECT_EQ(kit::read_file(odd + "/f"), kit::patterned_bytes(4));
}

INSTANTIATE_TEST_SUITE_P(Names, CorruptOddName, testing::ValuesIn(kit::odd_names()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Corrupt, FullFileSystemStopsAtTheWrite)
{
    dkit::scratch_fs fs("size=64k");
    if (!fs.missing().empty())
        GTEST_SKIP() << fs.missing();
    std::string full_file = fs / "f";
    kit::write_patterned(full_file, 1);
    fs.fill_up();
    kit::result r = kit::run_kit("corrupt", {full_file, "3"});
    dkit::expect_stop(r, "corrupt", full_file, "rc == (4096)", ENOSPC);
    EXPECT_EQ(dkit::read_at(full_file, 0, BLOCK), kit::patterned_bytes(1));
}

TEST_F(Corrupt, FileSizeLimitRefusingTheWholeBlockStopsAtTheWrite)
{
    kit::write_patterned(file, 1);
    kit::run_options limited;
    limited.file_size_limit = BLOCK;
    dkit::expect_stop(corrupt("1", limited), "corrupt", file, "rc == (4096)", EFBIG);
    EXPECT_EQ(kit::read_file(file), kit::patterned_bytes(1));
}

// A limit inside the block lets part of it through: a short write, which
// is as much a stop as a failed one, and is left as it fell.
TEST_F(Corrupt, FileSizeLimitInsideTheBlockStopsAtAShortWrite)
{
    kit::write_patterned(file, 1);
    kit::run_options limited;
    limited.file_size_limit = 6000;
    dkit::expect_stop(corrupt("1", limited), "corrupt", file, "rc == (4096)", 0);
    EXPECT_EQ(kit::read_file(file), kit::patterned_bytes(1) + kit::marker_block().substr(0, 6000 - BLOCK));
}

TEST_F(Corrupt, FileSizeLimitAtTheBlocksEndLetsItThrough)
{
    kit::write_patterned(file, 1);
    kit::run_options limited;
    limited.file_size_limit = 2 * BLOCK;
    dkit::expect_silent_success(corrupt("1", limited));
    EXPECT_EQ(kit::read_file(file), damaged_pattern(1, 1));
}

} // namespace
