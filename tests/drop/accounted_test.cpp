// sweepdrop's status 0 says that the whole set left the page cache, and
// that every page of it was counted. Tried where the count is hard to come
// by: run by a real other user, or by root without its capabilities, whose
// counts the kernel refuses or makes up (fincore, run as root, is the
// judge of what stayed), and on real overlay mounts, whose files hold no
// page of their own, and whose data may stay in a lower layer while
// metadata and names move above it.
#include "drop_kit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using drop_kit::kernel;

std::int64_t pages_of(std::int64_t blocks)
{
    return blocks * 4096 / ::sysconf(_SC_PAGESIZE);
}

// What fincore finds cached of each file, as root: the judge that asks the
// kernel without being one of the users it may refuse.
std::vector<std::int64_t> fincore_pages(const std::vector<std::string>& files)
{
    std::vector<std::string> args{"fincore", "--noheadings", "--raw", "--output", "PAGES"};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<std::int64_t> pages;
    for (const std::string& line : kit::split_lines(kit::must(args).out))
        pages.push_back(std::stoll(line));
    return pages;
}

void read_back(const std::vector<std::string>& files)
{
    for (const std::string& f : files)
        (void)kit::read_file(f);
}

const std::string UNCOUNTED =
    ": dropped, but what stayed cached cannot be counted by a user who neither owns it nor may write to it: ";
const std::string MADE_UP = "mincore answers such a user that every page is cached";

// Who runs sweepdrop, and with what: setpriv's arguments. The kernel
// answers what of a file is cached by what the caller holds, not by its
// user ID: ownership, CAP_FOWNER over the file, or leave to write it (its
// mode, or CAP_DAC_OVERRIDE). A container's root, or root under
// `setpriv --bounding-set=-all`, holds none of them over a file it does
// not own; cachestat refuses it and mincore makes up its answer, as for
// any other user.
const std::vector<std::string> NOBODY = {"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
const std::vector<std::string> ROOT_WITHOUT_CAPABILITIES = {"--bounding-set=-all", "--inh-caps=-all"};
const std::vector<std::string> NOBODY_WITH_CAP_FOWNER = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                         "--inh-caps=+fowner", "--ambient-caps=+fowner"};

struct caller_case {
    std::string label;
    std::vector<std::string> held;  // setpriv's arguments
    std::string fault;              // how cachestat fails (syscallfault): "" for not at all
    std::string owner;              // of every file of the set
    fs::perms set_mode;             // of every file of the set
    std::vector<std::string> lines; // standard error, "@" standing for the prefix
    int status;
    std::optional<fs::perms> shut_mode = {}; // file `shut`'s, which cannot be opened and so stays cached
    std::size_t shut = 3;
};

const fs::perms READABLE = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
const fs::perms WRITABLE = READABLE | fs::perms::group_write | fs::perms::others_write;
const fs::perms OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;
const std::string WITHOUT_CACHESTAT = "cachestat=ENOSYS";

const std::vector<caller_case> CALLERS = {
    {"MayReadButNotWrite", NOBODY, "", "root", READABLE, {"@0" + UNCOUNTED + "cachestat: Operation not permitted"}, 4},
    {"MayReadButNotWriteWithoutCachestat", NOBODY, WITHOUT_CACHESTAT, "root", READABLE, {"@0" + UNCOUNTED + MADE_UP}, 4},
    {"MayWrite", NOBODY, "", "root", WRITABLE, {}, 0},
    {"MayWriteWithoutCachestat", NOBODY, WITHOUT_CACHESTAT, "root", WRITABLE, {}, 0},
    {"AMemberItMayNotOpen", NOBODY, "", "root", WRITABLE, {"@3: open: " + std::string(std::strerror(EACCES))}, 4,
     OWNER_ONLY},
    // Told once the next member opens, in its place.
    {"TheFirstMemberItMayNotOpen", NOBODY, "", "root", WRITABLE,
     {"@0: open: " + std::string(std::strerror(EACCES))}, 4, OWNER_ONLY, 0},
    {"RootWithoutCapabilities", ROOT_WITHOUT_CAPABILITIES, "", "nobody", READABLE,
     {"@0" + UNCOUNTED + "cachestat: " + std::strerror(EPERM)}, 4},
    {"RootWithoutCapabilitiesWithoutCachestat", ROOT_WITHOUT_CAPABILITIES, WITHOUT_CACHESTAT, "nobody", READABLE,
     {"@0" + UNCOUNTED + MADE_UP}, 4},
    // A container's seccomp filter answers a call it does not know with
    // EPERM, which a refusal of the file must not be taken for, nor the
    // other way round.
    {"RootWithoutCapabilitiesCachestatFiltered", ROOT_WITHOUT_CAPABILITIES, "cachestat=EPERM", "nobody", READABLE,
     {"@0" + UNCOUNTED + MADE_UP}, 4},
    {"UserHoldingCapFownerWithoutCachestat", NOBODY_WITH_CAP_FOWNER, WITHOUT_CACHESTAT, "root", READABLE, {}, 0},
};

void PrintTo(const caller_case& c, std::ostream* os)
{
    *os << c.label;
}

class Callers : public testing::TestWithParam<caller_case> {
  protected:
    drop_kit::cache_watch watch;
    kit::temp_dir dir;
    std::string prefix = dir / "f";
    std::vector<std::string> files;

    void SetUp() override
    {
        if (auto why = kit::missing_root(); !why.empty())
            GTEST_SKIP() << why;
        for (const char* tool : {"setpriv", "fincore"})
            if (!kit::on_path(tool))
                GTEST_SKIP() << "no " << tool << " on PATH";
        if (auto why = drop_kit::unavailable(kernel::mincore); !why.empty())
            GTEST_SKIP() << why;
        if (auto memory = drop_kit::memory_file_system(dir.path()); !memory.empty())
            GTEST_SKIP() << dir.path() << " is on " << memory << ", which drops no page";
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        for (int j = 0; j < 1000; ++j)
            files.push_back(prefix + std::to_string(j));
        if (kit::result r = run({"--version"}); r.status != 0)
            GTEST_SKIP() << "the built programs cannot be run so here: " << r.err;
    }

    kit::result run(const std::vector<std::string>& args) const
    {
        const caller_case& c = GetParam();
        std::vector<std::string> argv{kit::find_on_path("setpriv")};
        argv.insert(argv.end(), c.held.begin(), c.held.end());
        if (!c.fault.empty())
            argv.insert(argv.end(), {kit::bin("syscallfault"), c.fault});
        argv.push_back(kit::bin("sweepdrop"));
        argv.insert(argv.end(), args.begin(), args.end());
        return kit::run(argv, kit::with_deadline());
    }
};

// Never a count the kernel made up, and never status 0 without a count of
// every file: what could not be counted is told once, with why. The drop
// is made all the same.
TEST_P(Callers, GetStatus0OnlyForASetDroppedAndCounted)
{
    const caller_case& c = GetParam();
    ASSERT_EQ(kit::run_kit("sweepfill", {prefix, "4"}).status, 0);
    const passwd* owner = ::getpwnam(c.owner.c_str());
    ASSERT_NE(owner, nullptr) << "no user " << c.owner;
    for (const std::string& f : files) {
        ASSERT_EQ(::chown(f.c_str(), owner->pw_uid, owner->pw_gid), 0) << f;
        fs::permissions(f, c.set_mode);
    }
    if (c.shut_mode)
        fs::permissions(files[c.shut], *c.shut_mode);
    read_back(files);

    kit::result r = run({prefix});
    std::string expected;
    for (const std::string& line : c.lines)
        expected += "sweepdrop: " + prefix + line.substr(1) + "\n";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.status, c.status);

    std::vector<std::int64_t> stayed = fincore_pages(files);
    ASSERT_EQ(stayed.size(), files.size());
    for (std::size_t j = 0; j < files.size(); ++j)
        if (j != c.shut || !c.shut_mode) {
            EXPECT_EQ(stayed[j], 0) << files[j] << ": the drop was made, whatever could be counted";
        }
    if (c.shut_mode) {
        if (stayed[c.shut] == 0)
            SKIP_IF_DROPPED_BY_OTHERS(watch);
        EXPECT_GT(stayed[c.shut], 0) << "a file nobody here may open cannot be dropped";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Callers, testing::ValuesIn(CALLERS),
                         [](const testing::TestParamInfo<caller_case>& info) { return info.param.label; });

// Overlay mounts, made under the test's directory and gone with it.
struct overlay {
    std::optional<kit::mount> memory; // a tmpfs for the upper layer
    std::optional<kit::mount> mounted;
    std::string lower, upper, work, point;
};

enum class layers { on_disk, upper_on_tmpfs, named_relative };

struct overlay_case {
    std::string label;
    layers how;
    bool set_in_lower; // the set was made in the lower layer, not through the overlay
    bool held;         // file 1 is mapped and locked by another process
    std::string line;  // "@" standing for the overlay's prefix
};

const std::vector<overlay_case> OVERLAYS = {
    {"HeldMemberOfASetInTheUpperLayer", layers::on_disk, false, true,
     "@1: " + std::to_string(pages_of(4)) + " of " + std::to_string(pages_of(4)) + " pages still cached"},
    {"HeldMemberOfASetInTheLowerLayer", layers::on_disk, true, true,
     "@1: " + std::to_string(pages_of(4)) + " of " + std::to_string(pages_of(4)) + " pages still cached"},
    {"UpperLayerOnTmpfs", layers::upper_on_tmpfs, false, false,
     "@0: on tmpfs, which keeps its files only in memory: the next sweep reads memory, not a device"},
    {"LayersNamedByRelativePaths", layers::named_relative, false, false,
     "@0: on overlayfs, whose layer holding it cannot be found from here: whether the next sweep reads a device cannot be told"},
};

void PrintTo(const overlay_case& c, std::ostream* os)
{
    *os << c.label;
}

class Overlay : public testing::TestWithParam<overlay_case> {
  protected:
    kit::temp_dir dir;
    overlay o;

    void SetUp() override
    {
        if (auto why = kit::missing_root(); !why.empty())
            GTEST_SKIP() << why;
        if (!kit::kernel_has("overlay"))
            GTEST_SKIP() << "the kernel has no overlay";
        if (auto memory = drop_kit::memory_file_system(dir.path()); !memory.empty())
            GTEST_SKIP() << dir.path() << " is on " << memory << ", which drops no page";
        const overlay_case& c = GetParam();
        std::string layers_dir = dir.path();
        if (c.how == layers::upper_on_tmpfs) {
            fs::create_directory(dir / "memory");
            o.memory.emplace("tmpfs", "tmpfs", dir / "memory", "size=16m");
            layers_dir = dir / "memory";
        }
        o.lower = dir / "lower";
        o.upper = layers_dir + "/upper";
        o.work = layers_dir + "/work";
        o.point = dir / "mnt";
        for (const std::string& d : {o.lower, o.upper, o.work, o.point})
            fs::create_directory(d);
        if (c.set_in_lower) {
            ASSERT_EQ(kit::run_kit("sweepfill", {o.lower + "/f", "4"}).status, 0);
        }
        auto named = [&](const std::string& path) {
            return c.how == layers::named_relative ? fs::relative(path).string() : path;
        };
        o.mounted.emplace("overlay", "overlay", o.point,
                          "lowerdir=" + named(o.lower) + ",upperdir=" + named(o.upper) + ",workdir=" + named(o.work));
        if (!c.set_in_lower) {
            ASSERT_EQ(kit::run_kit("sweepfill", {o.point + "/f", "4"}).status, 0);
        }
    }

    void TearDown() override
    {
        o.mounted.reset();
        o.memory.reset();
    }
};

// What stays cached of an overlay's file is counted where its pages are,
// in the layer below; where that layer keeps its files only in memory, or
// cannot be found, it is told once, status 6.
TEST_P(Overlay, WhatStaysIsCountedWhereThePagesAre)
{
    const overlay_case& c = GetParam();
    const std::string prefix = o.point + "/f";
    std::optional<drop_kit::page_holder> holder;
    if (c.held)
        holder.emplace(prefix + "1");
    kit::result r = kit::run_kit("sweepdrop", {prefix}, kit::with_deadline());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sweepdrop: " + prefix + c.line.substr(1) + "\n");
    EXPECT_EQ(r.status, 6);
}

INSTANTIATE_TEST_SUITE_P(Cases, Overlay, testing::ValuesIn(OVERLAYS),
                         [](const testing::TestParamInfo<overlay_case>& info) { return info.param.label; });

// An overlay whose data stays where it was while its names and metadata
// move: a set made on an ext4 lower layer, under an upper layer on tmpfs.
// With metacopy=on a change of mode copies only the file's metadata up;
// its data, and its pages, stay in the lower layer. With redirect_dir=on
// a renamed directory keeps its files in the lower layer under the old
// name. Where the data is comes from the overlay's own metadata, as the
// overlay finds it, never from the path alone.
struct moved_case {
    std::string label;
    std::string features; // overlay options beyond the layers
    bool metacopied;      // every file's mode changed through the overlay
    int written;          // a file written through the overlay, its data copied up; -1 for none
    bool renamed;         // the set's directory renamed through the overlay
    bool by_nobody;       // run by a user who may not read trusted.overlay.*
    std::string line;     // standard error, "@" standing for the prefix seen through the overlay
    int status;
};

const std::string IN_MEMORY = ": on tmpfs, which keeps its files only in memory: the next sweep reads memory, not a device";
const std::string NOT_FOUND =
    ": on overlayfs, whose layer holding it cannot be found from here: whether the next sweep reads a device cannot be told";

const std::vector<moved_case> MOVED = {
    {"MetadataCopiedUp", "metacopy=on", true, -1, false, false, "", 0},
    {"MetadataCopiedUpAndOneFileWritten", "metacopy=on", true, 5, false, false, "@5" + IN_MEMORY, 6},
    {"DirectoryRenamed", "redirect_dir=on", false, -1, true, false, "", 0},
    {"MetadataCopiedUpInARenamedDirectory", "metacopy=on", true, -1, true, false, "", 0},
    // trusted.* is hidden from a process without CAP_SYS_ADMIN, as if it
    // were not there: a metacopy would pass for data on tmpfs.
    {"MetadataCopiedUpRunByAUser", "metacopy=on", true, -1, false, true, "@0" + NOT_FOUND, 6},
};

void PrintTo(const moved_case& c, std::ostream* os)
{
    *os << c.label;
}

class MovedOverlay : public testing::TestWithParam<moved_case> {
  protected:
    drop_kit::cache_watch watch;
    kit::temp_dir dir;
    std::optional<kit::disk> lower;
    std::optional<kit::mount> memory;
    std::optional<kit::mount> mounted;

    void SetUp() override
    {
        if (auto why = kit::missing_root(); !why.empty())
            GTEST_SKIP() << why;
        if (!kit::kernel_has("overlay") || !kit::on_path("fincore") || !kit::on_path("setpriv"))
            GTEST_SKIP() << "no overlay in the kernel, or no fincore or setpriv";
        if (auto why = kit::disk_unavailable("ext4"); !why.empty())
            GTEST_SKIP() << why;
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::create_directory(dir / "lower");
        lower.emplace(dir / "lower", "ext4");
        fs::create_directory(*lower / "set");
        ASSERT_EQ(kit::run_kit("sweepfill", {*lower / "set/f", "4"}).status, 0);
        fs::create_directory(dir / "memory");
        memory.emplace("tmpfs", "tmpfs", dir / "memory", "size=16m");
        for (const char* d : {"memory/upper", "memory/work", "mnt"})
            fs::create_directory(dir / d);
        mounted.emplace("overlay", "overlay", dir / "mnt",
                        "lowerdir=" + lower->path() + ",upperdir=" + dir / "memory/upper" + ",workdir=" +
                            dir / "memory/work" + "," + GetParam().features);
    }

    void TearDown() override
    {
        mounted.reset();
        memory.reset();
        lower.reset();
    }
};

TEST_P(MovedOverlay, PagesAreDroppedAndCountedInTheLayerHoldingTheData)
{
    const moved_case& c = GetParam();
    std::string set = dir / "mnt/set";
    if (c.metacopied)
        for (int j = 0; j < 1000; ++j)
            fs::permissions(set + "/f" + std::to_string(j), fs::perms::others_write, fs::perm_options::add);
    if (c.written >= 0) {
        ASSERT_EQ(kit::run_kit("corrupt", {set + "/f" + std::to_string(c.written), "0"}).status, 0);
    }
    if (c.renamed) {
        fs::rename(set, dir / "mnt/moved");
        set = dir / "mnt/moved";
    }
    std::vector<std::string> seen, data;
    for (int j = 0; j < 1000; ++j) {
        seen.push_back(set + "/f" + std::to_string(j));
        if (j != c.written)
            data.push_back(*lower / ("set/f" + std::to_string(j)));
    }
    read_back(seen);
    std::int64_t cached = 0;
    for (std::int64_t pages : fincore_pages(data))
        cached += pages;
    ASSERT_GT(cached, 0) << "the data read through the overlay is cached in the lower layer";

    std::vector<std::string> argv;
    if (c.by_nobody)
        argv = {kit::find_on_path("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.insert(argv.end(), {kit::bin("sweepdrop"), set + "/f"});
    kit::result r = kit::run(argv, kit::with_deadline());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line.empty() ? "" : "sweepdrop: " + set + "/f" + c.line.substr(1) + "\n");
    EXPECT_EQ(r.status, c.status);
    std::int64_t stayed = 0;
    for (std::int64_t pages : fincore_pages(data))
        stayed += pages;
    EXPECT_EQ(stayed, 0) << "the pages in the lower layer are dropped";
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedOverlay, testing::ValuesIn(MOVED),
                         [](const testing::TestParamInfo<moved_case>& info) { return info.param.label; });

// The same overlay, nothing held: the whole set leaves the cache, status 0.
TEST(OverlayDropped, ASetOnLayersOnADiskLeavesTheCacheSilently)
{
    if (auto why = kit::missing_root(); !why.empty())
        GTEST_SKIP() << why;
    if (!kit::kernel_has("overlay") || !kit::on_path("fincore"))
        GTEST_SKIP() << "no overlay in the kernel, or no fincore";
    kit::temp_dir dir;
    if (auto memory = drop_kit::memory_file_system(dir.path()); !memory.empty())
        GTEST_SKIP() << dir.path() << " is on " << memory << ", which drops no page";
    for (const char* d : {"lower", "upper", "work", "mnt"})
        fs::create_directory(dir / d);
    kit::mount m("overlay", "overlay", dir / "mnt",
                 "lowerdir=" + dir / "lower" + ",upperdir=" + dir / "upper" + ",workdir=" + dir / "work");
    ASSERT_EQ(kit::run_kit("sweepfill", {dir / "mnt/f", "4"}).status, 0);
    std::vector<std::string> real;
    for (int j = 0; j < 1000; ++j)
        real.push_back(dir / ("upper/f" + std::to_string(j)));
    read_back(real);
    kit::result r = kit::run_kit("sweepdrop", {dir / "mnt/f"}, kit::with_deadline());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::int64_t stayed = 0;
    for (std::int64_t pages : fincore_pages(real))
        stayed += pages;
    EXPECT_EQ(stayed, 0);
}

} // namespace
