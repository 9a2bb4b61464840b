// sweepdamage on whole file sets: the one block it damages in each file, the
// verifiers' view of the result, and where a run stops when one file falls
// short. Every set is compared byte for byte before and after.
#include "damage_kit.hpp"
#include "special.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using dkit::BLOCK;
constexpr int SET = 1000;

class SweepDamage : public testing::Test {
  protected:
    kit::temp_dir dir;
    std::string prefix = dir / "p";

    std::string name(int j) const { return prefix + std::to_string(j); }

    void write_set(int count, std::int64_t blocks)
    {
        for (int j = 0; j < count; ++j)
            kit::write_patterned(name(j), blocks);
    }

    kit::result sweepdamage(const std::string& block, const kit::run_options& options = {})
    {
        return kit::run_kit("sweepdamage", {prefix, block}, options);
    }
};

// What a set of count patterned files of `blocks` blocks holds once files 0
// to damaged_up_to - 1 have had `block` damaged; the rest as they were.
std::vector<std::string> expected_set(int count, std::int64_t blocks, int damaged_up_to, std::int64_t block)
{
    const std::string plain = kit::patterned_bytes(blocks);
    const std::string hit = dkit::damaged(plain, block);
    std::vector<std::string> set;
    for (int j = 0; j < count; ++j)
        set.push_back(j < damaged_up_to ? hit : plain);
    return set;
}

std::set<std::string> names(const std::string& stem, int from, int to)
{
    std::set<std::string> all;
    for (int j = from; j < to; ++j)
        all.insert(stem + std::to_string(j));
    return all;
}

TEST_F(SweepDamage, DamagesBlock5OfAFullSetAndBothVerifiersSeeIt)
{
    ASSERT_EQ(kit::run_kit("sweepfill", {prefix, "8"}).status, 0);
    dkit::expect_set(dkit::read_set(prefix, SET), expected_set(SET, 8, 0, 5));

    dkit::expect_silent_success(sweepdamage("5"));
    dkit::expect_set(dkit::read_set(prefix, SET), expected_set(SET, 8, SET, 5));

    kit::result one = kit::run_kit("sweepverify", {prefix});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "");
    EXPECT_EQ(one.err, kit::lines(kit::bad_block_line(5), SET));
    // The pair verifier names a pair by its first block.
    kit::result pair = kit::run_kit("sweepverifypair", {prefix});
    EXPECT_EQ(pair.status, 0);
    EXPECT_EQ(pair.out, "");
    EXPECT_EQ(pair.err, kit::lines(kit::bad_block_line(4), SET));
}

// Files of 1 block grow to 4 with a zero gap; files of 8 are damaged in place.
TEST_F(SweepDamage, GrowsTheFilesTheBlockLiesPastTheEndOf)
{
    std::vector<std::string> expected;
    for (int j = 0; j < SET; ++j) {
        std::string bytes = kit::patterned_bytes(j % 2 == 0 ? 1 : 8);
        kit::write_file(name(j), bytes);
        expected.push_back(dkit::damaged(bytes, 3));
    }
    dkit::expect_silent_success(sweepdamage("3"));
    dkit::expect_set(dkit::read_set(prefix, SET), expected);
}

// An empty prefix names the files 0 to 999 of the working directory.
TEST_F(SweepDamage, EmptyPrefixDamagesTheSetInTheWorkingDirectory)
{
    for (int j = 0; j < SET; ++j)
        kit::write_patterned(dir / std::to_string(j), 2);
    kit::run_options here;
    here.cwd = dir.path();
    dkit::expect_silent_success(kit::run_kit("sweepdamage", {"", "1"}, here));
    dkit::expect_set(dkit::read_set(dir / "", SET), expected_set(SET, 2, SET, 1));
}

TEST_F(SweepDamage, SetOfTenFilesStopsAtTheMissingEleventhAfterDamagingTheTen)
{
    write_set(10, 4);
    dkit::expect_stop(sweepdamage("2"), "sweepdamage", name(10), "fd > -1", ENOENT);
    dkit::expect_set(dkit::read_set(prefix, 10), expected_set(10, 4, 10, 2));
    EXPECT_NE(::access(name(10).c_str(), F_OK), 0) << "sweepdamage created " << name(10);
}

TEST_F(SweepDamage, NegativeBlockStopsAtFile0AndChangesNoFile)
{
    write_set(SET, 2);
    dkit::dir_watch watch(dir.path());
    dkit::expect_stop(sweepdamage("-1"), "sweepdamage", name(0), "rc == (block * (4096))", EINVAL);
    EXPECT_EQ(watch.opened(), std::set<std::string>{"p0"});
    EXPECT_TRUE(watch.modified().empty());
    dkit::expect_set(dkit::read_set(prefix, SET), expected_set(SET, 2, 0, 1));
}

TEST_F(SweepDamage, OutOfRangeBlockIsRefusedBeforeAnyFileIsOpened)
{
    write_set(3, 2);
    dkit::dir_watch watch(dir.path());
    dkit::expect_refused(sweepdamage("2147483648"), "sweepdamage");
    EXPECT_TRUE(watch.opened().empty());
    dkit::expect_set(dkit::read_set(prefix, 3), expected_set(3, 2, 0, 0));
}

// --- A fault at index 3 of a full set ----------------------------------------

enum class fault { missing, directory, not_writable };

struct fault_case {
    const char* name;
    fault kind;
    int err;
};

void PrintTo(const fault_case& c, std::ostream* os)
{
    *os << c.name;
}

class SweepDamageFault : public SweepDamage, public testing::WithParamInterface<fault_case> {};

// Files 0 to 2 stay damaged, file 3 is left as it was, and no file after it
// is so much as opened.
TEST_P(SweepDamageFault, StopsAtTheFaultyFileAfterDamagingThoseBefore)
{
    write_set(SET, 2);
    std::vector<std::string> expected = expected_set(SET, 2, 3, 1);
    std::vector<std::string> command{kit::bin("sweepdamage"), prefix, "1"};
    switch (GetParam().kind) {
    case fault::missing:
        ASSERT_EQ(::unlink(name(3).c_str()), 0);
        expected[3] = dkit::MISSING;
        break;
    case fault::directory:
        ASSERT_EQ(::unlink(name(3).c_str()), 0);
        ASSERT_EQ(::mkdir(name(3).c_str(), 0755), 0);
        expected[3] = dkit::NOT_A_FILE;
        break;
    case fault::not_writable:
        for (int j = 0; j < SET; ++j)
            ASSERT_EQ(::chmod(name(j).c_str(), j == 3 ? 0444 : 0666), 0);
        if (::geteuid() == 0) {
            if (::access("/usr/bin/setpriv", X_OK) != 0)
                GTEST_SKIP() << "running as root, and without setpriv there is no way to drop the rights";
            dkit::open_up(dir.path());
            command = dkit::as_nobody("sweepdamage", {prefix, "1"});
        }
        break;
    }
    dkit::dir_watch watch(dir.path());
    dkit::expect_stop(kit::run(command), "sweepdamage", name(3), "fd > -1", GetParam().err);
    EXPECT_EQ(watch.opened(), names("p", 0, 3));
    dkit::expect_set(dkit::read_set(prefix, SET), expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, SweepDamageFault,
                         testing::Values(fault_case{"missing", fault::missing, ENOENT},
                                         fault_case{"directory", fault::directory, EISDIR},
                                         fault_case{"not_writable", fault::not_writable, EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A file at index 3 that is no patterned file ------------------------------

struct special_case {
    const char* name;
    kit::special kind;
    const char* phrase;
};

void PrintTo(const special_case& c, std::ostream* os)
{
    *os << c.name;
}

class SweepDamageSpecial : public SweepDamage, public testing::WithParamInterface<special_case> {};

// Files 0 to 2 stay damaged, file 3 is refused with nothing written, and the
// run ends there without waiting on it.
TEST_P(SweepDamageSpecial, StopsAtTheSpecialFileAfterDamagingThoseBefore)
{
    write_set(SET, 2);
    ASSERT_EQ(::unlink(name(3).c_str()), 0);
    std::vector<std::string> expected = expected_set(SET, 2, 3, 1);
    expected[3] = dkit::NOT_A_FILE;
    kit::fifo_end reader = kit::make_special(GetParam().kind, name(3));
    dkit::dir_watch watch(dir.path());
    dkit::expect_special_refused(sweepdamage("1", kit::with_deadline()), "sweepdamage", name(3),
                                 GetParam().phrase);
    std::set<std::string> reached = names("p", 0, 4);
    for (const auto& opened : watch.opened())
        EXPECT_TRUE(reached.count(opened) != 0) << opened << " was opened after the stop";
    dkit::expect_set(dkit::read_set(prefix, SET), expected);
    if (reader) {
        char byte;
        EXPECT_EQ(::read(reader.fd(), &byte, 1), 0) << "something was written into the FIFO";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SweepDamageSpecial,
    testing::Values(special_case{"fifo_without_a_reader", kit::special::fifo, "a FIFO"},
                    special_case{"fifo_with_a_reader", kit::special::fifo_with_reader, "a FIFO"},
                    special_case{"socket", kit::special::socket, "a socket"},
                    special_case{"link_to_dev_zero", kit::special::zero_link, "a character device"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Closed standard error and odd names -------------------------------------

// With descriptor 2 closed, file 0 would take its number, and the seek's
// diagnostic would be written into it.
TEST_F(SweepDamage, ClosedStandardErrorNeverTakesTheDiagnostic)
{
    write_set(SET, 2);
    dkit::expect_silent_stop(sweepdamage("-1", dkit::with_closed({STDERR_FILENO})));
    dkit::expect_set(dkit::read_set(prefix, SET), expected_set(SET, 2, 0, 1));
}

class SweepDamageOddName : public SweepDamage, public testing::WithParamInterface<kit::odd_name> {};

TEST_P(SweepDamageOddName, DiagnosticIsOneLineWithTheNameEscaped)
{
    const std::string odd = dir / GetParam().name;
    ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
    for (int j = 0; j < 5; ++j)
        kit::write_patterned(odd + "/p" + std::to_string(j), 2);
    kit::result r = kit::run_kit("sweepdamage", {odd + "/p", "1"});
    EXPECT_EQ(r.err, "sweepdamage: " + (dir / GetParam().escaped) +
                         "/p5: open for writing: fd > -1 failed: " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(r.status, 2);
    dkit::expect_set(dkit::read_set(odd + "/p", 5), expected_set(5, 2, 5, 1));
}

INSTANTIATE_TEST_SUITE_P(Names, SweepDamageOddName, testing::ValuesIn(kit::odd_names()),
                         [](const auto& info) { return std::string(info.param.label); });

// --- Write failures ----------------------------------------------------------

TEST_F(SweepDamage, FileSizeLimitStopsAtFile0WithoutASignal)
{
    write_set(SET, 1);
    kit::run_options limited;
    limited.file_size_limit = BLOCK;
    dkit::dir_watch watch(dir.path());
    dkit::expect_stop(sweepdamage("1", limited), "sweepdamage", name(0), "rc == (4096)", EFBIG);
    EXPECT_EQ(watch.opened(), std::set<std::string>{"p0"});
    dkit::expect_set(dkit::read_set(prefix, SET), expected_set(SET, 1, 0, 0));
}

// Empty files take no space, so the set fits; the first damaged blocks fill
// the file system, and the run stops at the first file that finds no room.
TEST_F(SweepDamage, FullFileSystemStopsTheRunPartWay)
{
    dkit::scratch_fs fs("size=64k");
    if (!fs.missing().empty())
        GTEST_SKIP() << fs.missing();
    std::string stem = fs / "p";
    for (int j = 0; j < SET; ++j)
        kit::write_file(stem + std::to_string(j), "");
    kit::result r = kit::run_kit("sweepdamage", {stem, "0"});

    std::vector<std::string> after = dkit::read_set(stem, SET);
    int stop = 0;
    while (stop < SET && after[stop] == kit::marker_block())
        ++stop;
    ASSERT_GT(stop, 0) << "not even file 0 was damaged: " << r.err;
    ASSERT_LT(stop, SET) << "the file system never filled up";
    dkit::expect_stop(r, "sweepdamage", stem + std::to_string(stop), "rc == (4096)", ENOSPC);
    // The file where it stopped may hold part of the block, nothing else.
    EXPECT_EQ(after[stop], kit::marker_block().substr(0, after[stop].size()));
    std::vector<std::string> expected = after;
    for (int j = stop + 1; j < SET; ++j)
        expected[j] = "";
    dkit::expect_set(after, expected);
}

// --- The longest name -------------------------------------------------------

// The name of file 999 needs three bytes after the prefix, and a name may
// hold 1023: a 1020-byte prefix is the longest a run can take.
TEST_F(SweepDamage, PrefixWhoseLastNameJustFitsDamagesTheWholeSet)
{
    std::string longest = kit::prefix_of_length(dir.path(), 1020);
    for (int j = 0; j < SET; ++j)
        kit::write_patterned(longest + std::to_string(j), 1);
    dkit::expect_silent_success(kit::run_kit("sweepdamage", {longest, "0"}));
    dkit::expect_set(dkit::read_set(longest, SET), std::vector<std::string>(SET, kit::marker_block()));
}

// One byte more, and file 999 could not be named: files 0 to 99 could, but
// none of them may be touched by a run that cannot finish the set.
TEST_F(SweepDamage, PrefixTooLongForFile999DamagesNoFile)
{
    std::string too_long = kit::prefix_of_length(dir.path(), 1021);
    for (int j = 0; j < 100; ++j)
        kit::write_patterned(too_long + std::to_string(j), 1);
    dkit::dir_watch watch(too_long.substr(0, too_long.rfind('/')));
    dkit::expect_refused(kit::run_kit("sweepdamage", {too_long, "0"}), "sweepdamage");
    EXPECT_TRUE(watch.opened().empty());
    dkit::expect_set(dkit::read_set(too_long, 100), std::vector<std::string>(100, kit::patterned_bytes(1)));
}

} // namespace
