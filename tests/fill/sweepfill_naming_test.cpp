// How sweepfill gives a finished file its set name, on file systems that
// lack a way of doing it, or fail while doing it: the namefs fixture serves
// a real directory and takes away link, or rename without replacing, fails
// the fsync of the directory, or lets another writer take a name just
// before sweepfill makes it.
#include "fuse_mount.hpp"
#include "kit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// namefs over a backing directory for the life of the object, at a mount
// point of the test's own, made here.
class name_mount {
  public:
    name_mount(const std::string& backing, const std::string& at, const std::vector<std::string>& options)
        : mount_(kit::bin("namefs"), backing, made_dir(at), options)
    {
    }

  private:
    static const std::string& made_dir(const std::string& at)
    {
        if (::mkdir(at.c_str(), 0755) != 0)
            throw std::runtime_error("mkdir " + at + ": " + std::strerror(errno));
        return at;
    }

    fuse_mount mount_;
};

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// "f" + std::to_string(j) trips a false -Wrestrict of g++ 12.
std::string member(int j)
{
    std::string name = "f";
    return name.append(std::to_string(j));
}

struct naming_case {
    const char* name;
    std::vector<std::string> options;
    std::string err;          // the diagnostic after "sweepfill: MOUNT/"
    int whole;                // f0 .. f(whole - 1) are left whole
    const char* claimed = ""; // a name taken by the other writer
    // f5 is taken before the run, so that a run whose names can be made
    // stops there, after five files, without a whole set made through FUSE.
    bool f5_taken = true;
};

const naming_case CASES[] = {
    {"RenameWithoutReplacing", {}, "f5: create: File exists", 5},
    {"LinkWhereRenameCannotRefuseToReplace", {"no-noreplace"}, "f5: create: File exists", 5},
    {"RenameWhereThereAreNoLinks", {"no-link"}, "f5: create: File exists", 5},
    {"NeitherStopsAtTheFirstFileAndRemovesIt",
     {"no-link", "no-noreplace"},
     "f0: name without replacing (temporary file removed): rename: Invalid argument; link: Operation not "
     "permitted",
     0},
    {"FailedDirectoryFsyncAfterTheLastNameIsTold",
     {"fail-fsyncdir"},
     ": fsync (the set's names may not be on stable storage): Input/output error",
     1000,
     "",
     false},
    {"NameTakenAtRenameIsNotReplaced", {"claim=f2"}, "f2: create: File exists", 2, "f2"},
    {"NameTakenAtLinkIsNotReplaced", {"no-noreplace", "claim=f2"}, "f2: create: File exists", 2, "f2"},
};

void PrintTo(const naming_case& c, std::ostream* os)
{
    *os << c.name;
}

// With --streams 16, sixteen files are made at once and each is named as
// soon as it is whole: the one told is the first in index order that could
// not be named, and the files after it that were named meanwhile stay,
// each whole; nothing else is left.
class SweepFillNaming : public testing::TestWithParam<std::tuple<naming_case, const char*>> {};

TEST_P(SweepFillNaming, NeverReplacesAFileAndLeavesNoTemporaryFile)
{
    if (std::string why = fuse_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const auto& [c, streams] = GetParam();
    const bool one_after_another = std::string(streams) == "1";
    kit::temp_dir dir;
    std::string backing = dir / "backing";
    ASSERT_EQ(::mkdir(backing.c_str(), 0755), 0);
    if (c.f5_taken)
        kit::write_file(backing + "/f5", "taken");
    name_mount mount(backing, dir / "mnt", c.options);
    std::string at = dir / "mnt/";

    kit::result r = kit::run_kit("sweepfill", {"--streams", streams, at + "f", "2"});
    EXPECT_EQ(r.err, "sweepfill: " + at + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);

    std::set<std::string> expected;
    if (c.f5_taken)
        expected.insert("f5");
    for (int j = 0; j < c.whole; ++j)
        expected.insert(member(j));
    if (*c.claimed != '\0')
        expected.insert(c.claimed);
    std::set<std::string> left = names_in(backing);
    if (!one_after_another) {
        // c.whole is the index of the file the run stopped at.
        for (int j = c.whole + 1; j < c.whole + 16; ++j)
            if (left.count(member(j)) == 1 && expected.count(member(j)) == 0) {
                EXPECT_EQ(kit::read_file(backing + "/" + member(j)), kit::patterned_bytes(2)) << j;
                left.erase(member(j));
            }
    }
    EXPECT_EQ(left, expected) << "a temporary file is left, or a name missing";
    for (int j = 0; j < c.whole; ++j)
        ASSERT_EQ(kit::read_file(backing + "/" + member(j)), kit::patterned_bytes(2)) << j;
    if (c.f5_taken) {
        EXPECT_EQ(kit::read_file(backing + "/f5"), "taken");
    }
    if (*c.claimed != '\0') {
        EXPECT_EQ(kit::read_file(backing + "/" + c.claimed), "claimed");
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SweepFillNaming, testing::Combine(testing::ValuesIn(CASES), testing::Values("1", "16")),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_streams" +
                                    std::get<1>(info.param);
                         });

} // namespace
