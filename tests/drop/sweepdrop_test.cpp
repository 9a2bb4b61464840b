// sweepdrop PREFIX: every member of the set written back and dropped from
// the page cache, what stayed named, and the status saying whether the next
// sweep reads the device. Run both ways the program can ask the kernel what
// is cached: cachestat, and mincore as on a kernel without cachestat.
#include "drop_kit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using drop_kit::kernel;

const std::string USAGE_LINE = "usage: sweepdrop <prefix>\n";

std::int64_t pages_of(std::int64_t blocks)
{
    return blocks * 4096 / ::sysconf(_SC_PAGESIZE);
}

std::string count_of(std::int64_t n, const std::string& word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Most of n pages: a loaded machine reclaimed up to 8 of 4000 cached pages
// between a test's read and its count.
std::int64_t mostly(std::int64_t n)
{
    return n * 19 / 20;
}

std::string summary(int files, std::int64_t dropped, std::int64_t cached)
{
    return "sweepdrop: " + count_of(files, "file") + ", " + count_of(dropped, "page") + " dropped, " +
           count_of(cached, "page") + " still cached\r\n";
}

// A descriptor kept open for the life of the object.
struct held_open {
    int fd;
    explicit held_open(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
    ~held_open()
    {
        if (fd >= 0)
            ::close(fd);
    }
    held_open(const held_open&) = delete;
    held_open& operator=(const held_open&) = delete;
};

kit::run_options on_terminal()
{
    kit::run_options terminal;
    terminal.stderr_terminal = true;
    return terminal;
}

// Reads a file to its end, so that its pages are cached, keeping nothing.
void read_through(const std::string& path)
{
    held_open file(path);
    ASSERT_GE(file.fd, 0) << path;
    static char chunk[1 << 20];
    while (::read(file.fd, chunk, sizeof chunk) > 0) {
    }
}

class SweepDrop : public testing::TestWithParam<kernel> {
  protected:
    drop_kit::cache_watch watch;
    kit::temp_dir dir;
    std::string prefix = dir / "f";

    void SetUp() override
    {
        if (auto why = drop_kit::unavailable(GetParam()); !why.empty())
            GTEST_SKIP() << why;
        if (auto memory = drop_kit::memory_file_system(dir.path()); !memory.empty())
            GTEST_SKIP() << dir.path() << " is on " << memory
                         << ", which drops no page; set TMPDIR to a directory on a disk";
    }

    std::string file(int index) const { return prefix + std::to_string(index); }

    kit::result drop_set(const std::string& set, const kit::run_options& options = {},
                         const std::vector<std::string>& faults = {}) const
    {
        return drop_kit::sweepdrop(GetParam(), {set}, options, faults);
    }

    kit::result drop(const kit::run_options& options = {}, const std::vector<std::string>& faults = {}) const
    {
        return drop_set(prefix, options, faults);
    }

    void fill(const std::string& set, int blocks) const
    {
        kit::result r = kit::run_kit("sweepfill", {set, std::to_string(blocks)});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // sweepfill leaves its set cached, but on a busy machine the kernel may
    // reclaim some of it at any time; reading the set back brings it back,
    // and the counts allow for the few pages reclaimed even after that.
    void fill_cached(const std::string& set, int blocks) const
    {
        fill(set, blocks);
        for (int index = 0; index < 1000; ++index)
            read_through(set + std::to_string(index));
    }
};

TEST_P(SweepDrop, EvictsEveryPageOfTheSetSilently)
{
    fill_cached(prefix, 4);
    std::int64_t cached = drop_kit::resident_pages_of_set(prefix);
    if (cached < mostly(1000 * pages_of(4)))
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    ASSERT_GE(cached, mostly(1000 * pages_of(4))) << "the set is cached before the drop";
    kit::result r = drop();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drop_kit::resident_pages_of_set(prefix), 0);
}

TEST_P(SweepDrop, OnATerminalSumsUpFilesPagesDroppedAndPagesStillCached)
{
    fill(prefix, 4);
    // A machine short of memory may reclaim much of the set between the
    // read and the drop; only a count that comes out short each time fails.
    kit::result first;
    long long dropped = -1;
    for (int attempt = 0; attempt < 3 && dropped < mostly(1000 * pages_of(4)); ++attempt) {
        for (int index = 0; index < 1000; ++index)
            read_through(file(index));
        first = drop(on_terminal());
        std::sscanf(first.err.c_str(), "sweepdrop: 1000 files, %lld pages dropped", &dropped);
    }
    if (dropped < mostly(1000 * pages_of(4)))
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, summary(1000, dropped, 0));
    EXPECT_GE(dropped, mostly(1000 * pages_of(4)));
    EXPECT_LE(dropped, 1000 * pages_of(4));
    EXPECT_EQ(first.status, 0);
    kit::result again = drop(on_terminal());
    EXPECT_EQ(again.err, summary(1000, 0, 0));
    EXPECT_EQ(again.status, 0);
}

// A file larger than the window mincore counts in is counted whole, and a
// count of one is told in the singular.
TEST_P(SweepDrop, FilesOfManyWindowsAndOfOnePageAreCountedWhole)
{
    constexpr std::int64_t LARGE = 2 * 16384 + 5; // blocks: two windows of 4 KiB pages, and part of a third
    kit::write_file(file(0), "");
    fs::resize_file(file(0), LARGE * 4096); // a hole, whose pages are cached as zeros once read
    kit::write_patterned(file(1), 1);
    drop_kit::page_holder holder(file(1));
    const std::string expected =
        "sweepdrop: " + file(1) + ": 1 of 1 page still cached\r\n" + summary(2, pages_of(LARGE), 1);
    // A machine short of memory may reclaim some of the 128 MiB between the
    // read and the drop; only a count that comes out wrong each time fails.
    kit::result r;
    for (int attempt = 0; attempt < 3 && r.err != expected; ++attempt) {
        read_through(file(0));
        r = drop(on_terminal());
    }
    if (r.err != expected)
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(drop_kit::resident_pages(file(0)), 0);
}

// Pages written and never synchronised cannot be dropped until they are
// written back; sweepdrop does that through its read-only descriptor, and
// the data read back afterwards, from the device, is what was written. The
// set has gaps: missing names are passed over in silence.
TEST_P(SweepDrop, WritesBackDirtyPagesThenDropsThemAndPassesOverMissingNames)
{
    const std::vector<int> present = {0, 7, 999};
    // A machine short of memory may reclaim a file's pages once they are
    // written back, before they are counted; only a count that comes out
    // short each time fails.
    kit::result r;
    for (int attempt = 0; attempt < 3 && r.err != summary(3, 3 * pages_of(8), 0); ++attempt) {
        for (int j : present)
            kit::write_patterned(file(j), 8);
        r = drop(on_terminal());
    }
    if (r.err != summary(3, 3 * pages_of(8), 0))
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary(3, 3 * pages_of(8), 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drop_kit::resident_pages_of_set(prefix), 0);
    for (int j : present)
        EXPECT_EQ(kit::read_file(file(j)), kit::patterned_bytes(8)) << file(j);
}

// No set at all is not a set dropped: it is told, and the summary shows
// that nothing was counted.
TEST_P(SweepDrop, NoSetAtAllIsToldNotPassed)
{
    const std::string nothing = dir / "nothing/f";
    kit::result r = drop_set(nothing, on_terminal());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sweepdrop: " + nothing + ": no file of the set could be opened (" + nothing +
                         "0: No such file or directory)\r\n" + summary(0, 0, 0));
    EXPECT_EQ(r.status, 4);
}

// A page mapped and locked by another process cannot leave the cache; the
// file is named with what stayed, and the status says the set is not all
// on the device's side. Once the holder lets go, the pages drop.
TEST_P(SweepDrop, PagesHeldByAnotherProcessAreNamedAndGiveStatus6)
{
    fill(prefix, 4);
    const std::string held_line = "sweepdrop: " + file(3) + ": " + std::to_string(pages_of(4)) + " of " +
                                  std::to_string(pages_of(4)) + " pages still cached";
    {
        drop_kit::page_holder holder(file(3));
        kit::result r = drop();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, held_line + "\n");
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(drop_kit::resident_pages_of_set(prefix), pages_of(4)) << "more than the held file stayed";

        kit::result shown = drop(on_terminal());
        EXPECT_EQ(shown.err, held_line + "\r\n" + summary(1000, 0, pages_of(4)));
        EXPECT_EQ(shown.status, 6);
    }
    kit::result released = drop();
    EXPECT_EQ(released.err, "");
    EXPECT_EQ(released.status, 0);
    EXPECT_EQ(drop_kit::resident_pages_of_set(prefix), 0);
}

// What a set may hold that is not a patterned file. None has pages in the
// cache, so none changes the status; only a directory is passed in silence.
struct special_case {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string phrase; // empty: no diagnostic
};

const std::vector<special_case> SPECIAL = {
    {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
    {"socket", kit::make_socket, "a socket"},
    {"character device behind a link", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
     "a character device"},
    {"directory", [](const std::string& p) { fs::create_directory(p); }, ""},
};

TEST_P(SweepDrop, SpecialFilesArePassedOverWithoutWaitingOnThem)
{
    for (const auto& c : SPECIAL) {
        SCOPED_TRACE(c.what);
        kit::temp_dir set_dir;
        const std::string set = set_dir / "f";
        for (int j = 0; j < 5; ++j)
            kit::write_patterned(set + std::to_string(j), 2);
        c.make(set + "5");
        kit::result r = drop_set(set);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.phrase.empty() ? ""
                                          : "sweepdrop: " + set + "5: not a patterned file: " + c.phrase +
                                                "; passed over\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(drop_kit::resident_pages_of_set(set), 0);
    }
}

// Out of descriptors, every open after the first would fail the same way:
// the run stops there rather than pass the whole set by.
TEST_P(SweepDrop, OutOfDescriptorsStopsAtTheFirstFile)
{
    kit::write_patterned(file(0), 1);
    kit::write_patterned(file(1), 1);
    kit::result r = drop({}, {"open-nonblocking=EMFILE"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sweepdrop: " + file(0) + ": open: " + std::strerror(EMFILE) + "\n");
    EXPECT_EQ(r.status, 2);
}

// An open refused for a reason not about the file (a stale handle, a server
// gone away) leaves a file that may be cached and read, and is told; but
// where every open of the set is refused so, the storage is unreachable,
// and one line says it for the whole set, status 4.
TEST_P(SweepDrop, OpensAllRefusedByTheStorageAreToldInOneLine)
{
    kit::write_patterned(file(0), 1);
    kit::result r = drop({}, {"open-nonblocking=ESTALE"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sweepdrop: " + prefix + ": no file of the set could be opened (" + file(0) + ": " +
                         std::strerror(ESTALE) + ")\n");
    EXPECT_EQ(r.status, 4);
}

// A write-back the device refuses leaves the set unlike what was written:
// told for each file, status 2. The clean pages are dropped all the same,
// so the next sweep reads what the device really holds.
TEST_P(SweepDrop, FailedWriteBackIsToldAndTheFileStillDropped)
{
    fill(prefix, 2);
    kit::result r = drop({}, {"fdatasync=EIO"});
    EXPECT_EQ(r.out, "");
    std::string expected;
    for (int j = 0; j < 1000; ++j)
        expected += "sweepdrop: " + file(j) + ": fdatasync: " + std::strerror(EIO) + "\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(drop_kit::resident_pages_of_set(prefix), 0);
}

// A drop the kernel refuses leaves the pages where they were: both are
// told, and the refusal's status 2 wins over the cached pages' 6.
TEST_P(SweepDrop, RefusedDropIsToldWithThePagesThatStayed)
{
    kit::write_patterned(file(0), 2);
    kit::write_patterned(file(1), 2);
    kit::result r = drop({}, {"fadvise=EINVAL"});
    std::string expected;
    for (int j = 0; j < 2; ++j)
        expected += "sweepdrop: " + file(j) + ": posix_fadvise: " + std::strerror(EINVAL) +
                    "\nsweepdrop: " + file(j) + ": " + std::to_string(pages_of(2)) + " of " +
                    std::to_string(pages_of(2)) + " pages still cached\n";
    if (r.err != expected)
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.status, 2);
}

// tmpfs and ramfs hold their files in memory and nowhere else: nothing can
// be dropped, and the next sweep reads memory whatever is done. One
// diagnostic says so for the whole set.
TEST_P(SweepDrop, MemoryFileSystemsAreToldOnceAndGiveStatus6)
{
    if (auto why = kit::missing_root(); !why.empty())
        GTEST_SKIP() << why;
    for (const std::string type : {"tmpfs", "ramfs"}) {
        SCOPED_TRACE(type);
        const std::string mnt = dir / type;
        fs::create_directory(mnt);
        kit::mount memory(type, type, mnt);
        const std::string set = mnt + "/f";
        fill(set, 4);
        const std::string line =
            "sweepdrop: " + set + "0: on " + type +
            ", which keeps its files only in memory: the next sweep reads memory, not a device";
        kit::result r = drop_set(set);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line + "\n");
        EXPECT_EQ(r.status, 6);

        kit::result shown = drop_set(set, on_terminal());
        std::int64_t cached = drop_kit::resident_pages_of_set(set);
        EXPECT_EQ(cached, 1000 * pages_of(4));
        EXPECT_EQ(shown.err, line + "\r\n" + summary(1000, 1000 * pages_of(4) - cached, cached));
        EXPECT_EQ(shown.status, 6);
    }
}

// A block device in a set is written back and dropped like a file: its
// cached pages are the device's own, and the sweep after the drop reads
// them from the device again. The kernel keeps a block device's pages only
// while it is open, so the test holds it open, as a mount would.
TEST_P(SweepDrop, BlockDeviceInTheSetIsDroppedToo)
{
    if (auto why = kit::loop_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string image = dir / "image";
    constexpr std::int64_t BLOCKS = 64;
    kit::write_patterned(image, BLOCKS);
    kit::loop_device loop(image);
    fs::create_directory(dir / "b");
    fs::create_symlink(loop.path(), dir / "b/f0");
    const std::string set = dir / "b/f";
    held_open device(loop.path());
    ASSERT_EQ(kit::read_file(loop.path()), kit::patterned_bytes(BLOCKS));
    if (drop_kit::resident_pages(loop.path()) != pages_of(BLOCKS))
        SKIP_IF_DROPPED_BY_OTHERS(watch);
    ASSERT_EQ(drop_kit::resident_pages(loop.path()), pages_of(BLOCKS));

    kit::result r = drop_set(set);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drop_kit::resident_pages(loop.path()), 0);

    std::int64_t before = loop.sectors_read();
    kit::result verify = kit::run_kit("sweepverify", {set});
    EXPECT_EQ(verify.err, "");
    EXPECT_EQ(verify.status, 0);
    EXPECT_GE(loop.sectors_read() - before, BLOCKS * 8) << "the sweep did not read the device";
}

INSTANTIATE_TEST_SUITE_P(Kernels, SweepDrop, testing::Values(kernel::cachestat, kernel::mincore),
                         [](const testing::TestParamInfo<kernel>& info) {
                             return drop_kit::name_of(info.param);
                         });

struct usage_case {
    std::vector<std::string> args;
    std::string err;
};

TEST(SweepDropUsage, WrongArgumentsOpenNothing)
{
    const std::string long_prefix(1021, 'a');
    const std::vector<usage_case> cases = {
        {{}, USAGE_LINE},
        {{"a", "b"}, USAGE_LINE},
        {{long_prefix},
         "sweepdrop: " + long_prefix +
             ": prefix too long: the names of its files would not fit in 1023 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.args.size()) + " arguments");
        kit::result r = kit::run_kit("sweepdrop", c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

} // namespace
