// What sweepverify and sweepverifypair do alike: the command line, which
// files of a set they read, and how a report that could not be written
// ends the run. Damage sits at even blocks here, where both programs name
// the same block.
#include "verifier.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using verifier::bad_blocks;
using verifier::expect_silent_success;

class BothVerifiers : public verifier::set_test, public testing::WithParamInterface<std::string> {
  protected:
    const std::string& program() const { return GetParam(); }
};

bool dev_full_missing()
{
    return ::access("/dev/full", W_OK) != 0;
}

INSTANTIATE_TEST_SUITE_P(Programs, BothVerifiers, testing::Values(verifier::SINGLE, verifier::PAIR),
                         [](const auto& info) { return info.param; });

TEST_P(BothVerifiers, WrongArgumentCountGivesTheUsageLineAndStatus1)
{
    make(0, 2, {0});
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {prefix, prefix}, {prefix, "x", "y"}}) {
        kit::result r = kit::run_kit(program(), args);
        EXPECT_EQ(r.out, "") << args.size() << " arguments";
        EXPECT_EQ(r.err, verifier::USAGE_LINE) << args.size() << " arguments";
        EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    }
}

// A set is not empty while one of its names can be opened, the last one
// too: the gaps before it pass in silence.
TEST_P(BothVerifiers, SetOfOnlyItsLastFileGivesNothing)
{
    make(999, 2);
    expect_silent_success(verify(program()));
}

TEST_P(BothVerifiers, CleanSetOfMixedSizesGivesNothing)
{
    // Every size from the empty file up, in one set of all 1000 files.
    for (int j = 0; j < 1000; ++j)
        make(j, (j % 5) * 2);
    expect_silent_success(verify(program()));
}

TEST_P(BothVerifiers, CleanLargeFilesGiveNothing)
{
    // Past block 255 a word's upper bytes hold the number too.
    make(0, 300);
    make(1, 2050);
    expect_silent_success(verify(program()));
}

TEST_P(BothVerifiers, DamageIsFoundAtAnyBlockOfALargeFile)
{
    make(3, 300, {0, 256, 298});
    kit::result r = verify(program());
    EXPECT_EQ(r.err, bad_blocks({0, 256, 298}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, FilesAreSweptInIndexOrderAndMissingOnesSkipped)
{
    make(0, 10, {6});
    make(7, 10, {2});
    make(999, 10, {4});
    kit::result r = verify(program());
    EXPECT_EQ(r.err, bad_blocks({6, 2, 4}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, TwoFilesWithTheSameBadBlockGiveTwoIdenticalLines)
{
    make(1, 6, {2});
    make(2, 6, {2});
    kit::result r = verify(program());
    EXPECT_EQ(r.err, kit::lines(kit::bad_block_line(2), 2));
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, DirectoryInTheSetIsPassedSilently)
{
    make(2, 4);
    ASSERT_EQ(::mkdir(file(3).c_str(), 0755), 0);
    make(4, 4, {2});
    kit::result r = verify(program());
    EXPECT_EQ(r.err, bad_blocks({2}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, EmptyPrefixNamesFilesInTheWorkingDirectory)
{
    kit::write_patterned(dir / "0", 4);
    kit::mark_block(dir / "0", 0);
    kit::write_patterned(dir / "999", 4);
    kit::mark_block(dir / "999", 2);
    make(5, 4, {0}); // "f5": another set, not this one
    kit::result r = kit::run_kit(program(), {""}, verifier::in_dir(dir.path()));
    EXPECT_EQ(r.err, bad_blocks({0, 2}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, PrefixEndingInSlashNamesFilesInThatDirectory)
{
    ASSERT_EQ(::mkdir((dir / "set").c_str(), 0755), 0);
    kit::write_patterned(dir / "set/10", 4);
    kit::mark_block(dir / "set/10", 2);
    kit::result r = kit::run_kit(program(), {dir / "set/"});
    EXPECT_EQ(r.err, bad_blocks({2}));
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, PrefixIsTakenAsTextNotAsAFormat)
{
    std::string odd = dir / "%s%n%i ";
    kit::write_patterned(odd + "2", 4);
    kit::mark_block(odd + "2", 2);
    kit::result r = kit::run_kit(program(), {odd});
    EXPECT_EQ(r.err, bad_blocks({2}));
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, PrefixWhoseLastNameIs1023BytesIsSwept)
{
    std::string longest = kit::prefix_of_length(dir.path(), 1020);
    kit::write_patterned(longest + "999", 2);
    kit::mark_block(longest + "999", 0);
    kit::result r = kit::run_kit(program(), {longest});
    EXPECT_EQ(r.err, bad_blocks({0}));
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, PrefixTooLongForIndex999IsRefusedBeforeAnyFileIsOpened)
{
    // prefix0 fits in the name buffer and is damaged: reading it would tell.
    std::string too_long = kit::prefix_of_length(dir.path(), 1021);
    kit::write_patterned(too_long + "0", 2);
    kit::mark_block(too_long + "0", 0);
    kit::result r = kit::run_kit(program(), {too_long});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(program() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    EXPECT_EQ(r.err.find("BAD BLOCK"), std::string::npos) << r.err;
}

TEST_P(BothVerifiers, UnwritableStdoutDoesNotMatterWhenNothingGoesThere)
{
    if (dev_full_missing())
        GTEST_SKIP() << "no /dev/full here to make a write fail";
    make(0, 4, {2});
    kit::result r = verify(program(), verifier::stdout_to("/dev/full"));
    EXPECT_EQ(r.err, bad_blocks({2}));
    EXPECT_EQ(r.status, 0);
}

TEST_P(BothVerifiers, LostReportEndsTheFinishedRunWithStatus3)
{
    if (dev_full_missing())
        GTEST_SKIP() << "no /dev/full here to make a write fail";
    make(0, 4, {2});
    make(999, 4);
    kit::result r = verify(program(), verifier::stderr_to("/dev/full"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.signal, 0);
}

TEST_P(BothVerifiers, LostReportDoesNotCutTheSweepShort)
{
    if (dev_full_missing())
        GTEST_SKIP() << "no /dev/full here to make a write fail";
    // The short file at the far end of the set stops the run only if the
    // sweep got there after the report it could not write.
    make(0, 4, {2});
    kit::write_file(file(999), std::string(100, '\0'));
    kit::result r = verify(program(), verifier::stderr_to("/dev/full"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.signal, 0);
}

TEST_P(BothVerifiers, FilesAreLeftAsTheyWere)
{
    make(0, 4, {2});
    struct stat before {};
    ASSERT_EQ(::stat(file(0).c_str(), &before), 0);
    std::string bytes = kit::read_file(file(0));
    ASSERT_EQ(verify(program()).status, 0);
    struct stat after {};
    ASSERT_EQ(::stat(file(0).c_str(), &after), 0);
    EXPECT_EQ(kit::read_file(file(0)), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

// The program out of descriptors at its first open: every file after it
// would fail the same way, so the run stops at once instead of passing
// the whole set. The loader needs one free descriptor to start the
// program, so standard input starts closed and is the one it uses; the
// program then fills it, and its first open is one past the limit.
TEST_P(BothVerifiers, OutOfDescriptorsStopsAtTheFirstOpen)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime takes the one free descriptor before main and never lets "
                    "it go, so the limit cannot be set to fall on the program's first open";
#endif
    make(0, 4, {2});
    make(1, 4, {0});
    kit::run_options starved = kit::with_deadline();
    starved.closed_fds = {STDIN_FILENO};
    starved.open_files_limit = 3;
    kit::result r = verify(program(), starved);
    EXPECT_EQ(r.err, program() + ": " + file(0) + ": open: " + std::strerror(EMFILE) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.signal, 0);
}

class OddNames : public verifier::set_test,
                 public testing::WithParamInterface<std::tuple<std::string, kit::odd_name>> {
  protected:
    const std::string& program() const { return std::get<0>(GetParam()); }
    const kit::odd_name& odd() const { return std::get<1>(GetParam()); }
};

// The name is escaped in every diagnostic, each of which stays one line;
// the reports, which name no file, are as they always were.
TEST_P(OddNames, EachDiagnosticIsOneLineWithTheNameEscaped)
{
    const std::string odd_dir = dir / odd().name;
    const std::string shown = (dir / odd().escaped) + "/f";
    ASSERT_EQ(::mkdir(odd_dir.c_str(), 0755), 0);
    const std::string odd_prefix = odd_dir + "/f";
    kit::write_patterned(odd_prefix + "0", 4);
    kit::mark_block(odd_prefix + "0", 2);
    ASSERT_EQ(::mkfifo((odd_prefix + "1").c_str(), 0644), 0);
    kit::write_file(odd_prefix + "2", std::string(100, '\0'));
    kit::result r = kit::run_kit(program(), {odd_prefix}, kit::with_deadline());

    std::string condition = program() == verifier::SINGLE ? "rc == (4096)" : "rc == (4096*2)";
    EXPECT_EQ(r.err, bad_blocks({2}) + program() + ": " + shown +
                         "1: not a patterned file: a FIFO; passed over\n" + program() + ": " + shown +
                         "2: block 0: read returned 100 bytes: " + condition + " failed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
}

TEST_P(OddNames, PrefixTooLongIsOneLineWithTheNameEscaped)
{
    const std::string odd_dir = dir / odd().name;
    ASSERT_EQ(::mkdir(odd_dir.c_str(), 0755), 0);
    std::string too_long = kit::prefix_of_length(odd_dir, 1021);
    std::string shown = (dir / odd().escaped) + too_long.substr(odd_dir.size());
    kit::result r = kit::run_kit(program(), {too_long});
    EXPECT_EQ(r.err, program() + ": " + shown +
                         ": prefix too long: the names of its files would not fit in 1023 bytes\n");
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Names, OddNames,
                         testing::Combine(testing::Values(verifier::SINGLE, verifier::PAIR),
                                          testing::ValuesIn(kit::odd_names())),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).label;
                         });

// The whole cycle with the kit's own programs: a set made, damaged at block
// 5 in every file, and swept by both verifiers.
class DamagedSet : public verifier::set_test {};

TEST_F(DamagedSet, Block5DamagedEverywhereGives1000LinesOf5And1000Of4)
{
    kit::result fill = kit::run_kit("sweepfill", {prefix, "8"});
    ASSERT_EQ(fill.status, 0) << fill.err;
    kit::result damage = kit::run_kit("sweepdamage", {prefix, "5"});
    ASSERT_EQ(damage.status, 0) << damage.err;

    kit::result single = verify(verifier::SINGLE);
    EXPECT_EQ(single.err, kit::lines(kit::bad_block_line(5), 1000));
    EXPECT_EQ(single.out, "");
    EXPECT_EQ(single.status, 0);

    kit::result pair = verify(verifier::PAIR);
    EXPECT_EQ(pair.err, kit::lines(kit::bad_block_line(4), 1000));
    EXPECT_EQ(pair.out, "");
    EXPECT_EQ(pair.status, 0);
}

TEST_F(DamagedSet, DamageAtBlock123456LooksLikeItsPattern)
{
    // An existing file 1 stops sweepfill after file 0: one file of 123458
    // blocks (half a gigabyte) instead of a thousand.
    kit::write_file(file(1), "");
    kit::result fill = kit::run_kit("sweepfill", {prefix, "123458"});
    ASSERT_EQ(fill.status, 2) << fill.err;
    for (const char* block : {"123456", "2"}) {
        kit::result damage = kit::run_kit("corrupt", {file(0), block});
        ASSERT_EQ(damage.status, 0) << damage.err;
    }
    for (const std::string& program : {verifier::SINGLE, verifier::PAIR}) {
        kit::result r = verify(program);
        EXPECT_EQ(r.err, bad_blocks({2})) << program;
        EXPECT_EQ(r.out, "") << program;
        EXPECT_EQ(r.status, 0) << program;
    }
}

} // namespace
