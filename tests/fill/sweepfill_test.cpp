// sweepfill PREFIX BLOCKS: the 1000 files of a patterned set, each created
// anew; never an existing file touched, never a half-written file left.
#include "kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string USAGE_LINE = "usage: sweepfill [--streams N] [--stamp [--generation G] [--journal FILE]] <prefix> <blocks>\n";

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> set_names(const std::string& stem, int count = 1000)
{
    std::set<std::string> names;
    for (int j = 0; j < count; ++j)
        names.insert(stem + std::to_string(j));
    return names;
}

kit::run_options size_limit(std::uint64_t bytes)
{
    kit::run_options options;
    options.file_size_limit = bytes;
    return options;
}

class SweepFill : public testing::Test {
  protected:
    kit::temp_dir dir;
    std::string prefix = dir / "f";

    std::string file(int index) const { return prefix + std::to_string(index); }

    kit::result fill(const std::string& blocks, const kit::run_options& options = {}) const
    {
        return kit::run_kit("sweepfill", {prefix, blocks}, options);
    }

    void expect_set_of(std::int64_t blocks) const
    {
        EXPECT_EQ(names_in(dir.path()), set_names("f"));
        for (int j = 0; j < 1000; ++j)
            ASSERT_EQ(fs::file_size(file(j)), static_cast<std::uintmax_t>(blocks) * 4096) << file(j);
        std::string expected = kit::patterned_bytes(blocks);
        for (int j : {0, 1, 9, 10, 500, 999})
            EXPECT_EQ(kit::read_file(file(j)), expected) << file(j);
    }
};

TEST_F(SweepFill, MakesThe1000FilesOfPatternedBlocksSilently)
{
    kit::result r = fill("3");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ""); // standard error is a pipe: no progress line
    EXPECT_EQ(r.status, 0);
    expect_set_of(3);
}

TEST_F(SweepFill, ShowsOneSelfOverwritingProgressLineOnATerminal)
{
    kit::run_options terminal;
    terminal.stderr_terminal = true;
    kit::result r = fill("1", terminal);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Files done of 1000, each count drawn over the last; the terminal turns
    // the closing "\n" into "\r\n".
    EXPECT_EQ(r.err.rfind("\rsweepfill: ", 0), 0u) << r.err.substr(0, 200);
    EXPECT_NE(r.err.find(" 1/1000"), std::string::npos) << r.err.substr(0, 200);
    EXPECT_NE(r.err.find("\rsweepfill: 1000/1000"), std::string::npos);
    EXPECT_NE(r.err.find("MiB/s"), std::string::npos);
    ASSERT_GE(r.err.size(), 2u);
    EXPECT_EQ(r.err.substr(r.err.size() - 2), "\r\n") << "the line is not closed at the end";
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line";
    // A line shorter than the one before ("9.5 MiB/s" after "10.2 MiB/s")
    // must not leave the old line's last characters behind: each count is
    // followed by ESC [ K, erase to the end of the line.
    std::size_t counts = 0;
    for (std::size_t at = r.err.find("\rsweepfill: "); at != std::string::npos;
         at = r.err.find("\rsweepfill: ", at + 1), ++counts) {
        std::size_t end = r.err.find('\r', at + 1);
        std::string line = r.err.substr(at + 1, end - at - 1);
        ASSERT_GE(line.size(), 3u);
        ASSERT_EQ(line.substr(line.size() - 3), "\033[K") << "not erased to the end of the line: " << line;
    }
    EXPECT_EQ(counts, 1000u);
    expect_set_of(1);
}

TEST_F(SweepFill, DiagnosticOnATerminalIsALineOfItsOwnAfterTheProgressLine)
{
    kit::write_file(file(3), "");
    kit::run_options terminal;
    terminal.stderr_terminal = true;
    kit::result r = fill("1", terminal);
    EXPECT_EQ(r.status, 2);
    std::string diagnostic = "sweepfill: " + file(3) + ":";
    auto at = r.err.find(diagnostic);
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_GT(at, 0u);
    EXPECT_EQ(r.err[at - 1], '\n') << "the diagnostic is glued to the progress line: " << r.err;
    std::string rest = r.err.substr(at);
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "lines after the diagnostic: " << rest;
}

TEST_F(SweepFill, ZeroBlocksMakes1000EmptyFiles)
{
    kit::result r = fill("0");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_set_of(0);
}

TEST_F(SweepFill, SetItMakesIsCleanForBothVerifiers)
{
    ASSERT_EQ(fill("4").status, 0);
    for (const char* verifier : {"sweepverify", "sweepverifypair"}) {
        kit::result r = kit::run_kit(verifier, {prefix});
        EXPECT_EQ(r.out, "") << verifier;
        EXPECT_EQ(r.err, "") << verifier;
        EXPECT_EQ(r.status, 0) << verifier;
    }
}

TEST_F(SweepFill, SetOfOddBlockCountIsCleanForSweepverify)
{
    ASSERT_EQ(fill("7").status, 0);
    kit::result r = kit::run_kit("sweepverify", {prefix});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(SweepFill, ExistingNameStopsTheRunAndIsLeftAsItWas)
{
    kit::write_file(file(500), "precious");
    kit::result r = fill("2");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("sweepfill: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(file(500)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    EXPECT_EQ(kit::read_file(file(500)), "precious");
    EXPECT_EQ(names_in(dir.path()), set_names("f", 501));
    for (int j : {0, 499})
        EXPECT_EQ(kit::read_file(file(j)), kit::patterned_bytes(2)) << file(j);
}

// With streams, the first file is made alone, after a look at its name: a
// run over a set already there stops before any file is written.
TEST_F(SweepFill, SetAlreadyThereStopsAStreamedRunBeforeAnyFileIsWritten)
{
    kit::write_file(file(0), "precious");
    kit::write_file(file(1), "precious");
    kit::result r = kit::run_kit("sweepfill", {"--streams", "16", dir / "f", "2"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sweepfill: " + file(0) + ": create: File exists\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(names_in(dir.path()), set_names("f", 2));
    EXPECT_EQ(kit::read_file(file(0)), "precious");
}

// Each stream holds the descriptor of the file it makes: under a low limit
// of open files (ulimit -n 16) a run keeps fewer streams, and makes the set
// as one stream does, instead of stopping for want of a descriptor.
TEST_F(SweepFill, FewOpenFilesMakeFewerStreamsNotAStoppedRun)
{
    kit::run_options low;
    low.open_files_limit = 16;
    kit::result r = kit::run_kit("sweepfill", {"--streams", "16", prefix, "2"}, low);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_set_of(2);
}

// Started with standard error closed, the files it opens must not take its
// place: the diagnostic for the name already there would go into one.
TEST_F(SweepFill, ClosedStandardErrorNeverTakesTheDiagnostic)
{
    kit::write_file(file(3), "precious");
    kit::run_options closed;
    closed.closed_fds = {2};
    kit::result r = fill("1", closed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(kit::read_file(file(3)), "precious");
    EXPECT_EQ(names_in(dir.path()), set_names("f", 4));
    for (int j : {0, 1, 2})
        EXPECT_EQ(kit::read_file(file(j)), kit::patterned_bytes(1)) << file(j);
}

// A name that cannot even be looked at stops the run before anything is
// made, with the reason.
TEST_F(SweepFill, PrefixThroughAPlainFileStopsTheRunWithTheReason)
{
    kit::write_file(dir / "plain", "");
    kit::result r = kit::run_kit("sweepfill", {dir / "plain/f", "1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sweepfill: " + dir / "plain/f0" + ": create: Not a directory\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plain"});
}

TEST_F(SweepFill, DanglingSymlinkInTheSetStopsTheRunAndIsNotFollowed)
{
    std::string target = dir / "elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), file(3).c_str()), 0);
    kit::result r = fill("1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(file(3)), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(target)) << "the link was followed";
    EXPECT_TRUE(fs::is_symlink(file(3)));
}

TEST_F(SweepFill, LargeFilesHoldEveryBlockNumber)
{
    // An existing file 1 stops the run after file 0: a large file without
    // a gigabyte of set. 600 blocks take several of the program's writes.
    kit::write_file(file(1), "");
    kit::result r = fill("600");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(kit::read_file(file(0)), kit::patterned_bytes(600));
}

TEST_F(SweepFill, MissingDirectoryStopsTheRun)
{
    std::string missing = dir / "nowhere/f";
    kit::result r = kit::run_kit("sweepfill", {missing, "1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("sweepfill: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(missing + "0"), std::string::npos) << r.err;
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(SweepFill, FileSizeLimitStopsTheRunAndRemovesTheUnfinishedFile)
{
    kit::result r = fill("4", size_limit(10000));
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("sweepfill: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(file(0)), std::string::npos) << r.err;
    EXPECT_TRUE(names_in(dir.path()).empty()) << "an incomplete file was left";
}

// A tmpfs of a few pages, mounted for one test: the real "no space left".
class small_file_system {
  public:
    small_file_system(const std::string& at, const std::string& size) : at_(at)
    {
        if (::mkdir(at.c_str(), 0755) != 0)
            why_not_ = std::string("mkdir: ") + std::strerror(errno);
        else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
            why_not_ = std::string("mount tmpfs: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~small_file_system()
    {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;
    const std::string& why_not() const { return why_not_; }

  private:
    std::string at_;
    std::string why_not_;
    bool mounted_ = false;
};

// 100 KiB hold three files of 32 KiB and part of a fourth. One stream has
// named the three when the fourth fails. With 16 in flight, the files are
// written at once, and any of them may be the one the space runs out in:
// the run tells the first in index order that failed, and what it leaves
// is whole files and nothing else, neither the failed file nor a
// temporary one.
struct full_case {
    const char* streams;
    bool one_after_another;
};

class SweepFillFull : public SweepFill, public testing::WithParamInterface<full_case> {};

TEST_P(SweepFillFull, FullFileSystemStopsTheRunAndRemovesTheUnfinishedFile)
{
    if (std::string why = kit::missing_root(); !why.empty())
        GTEST_SKIP() << why << " to mount a small tmpfs";
    small_file_system full(dir / "small", "100k");
    if (!full.why_not().empty())
        GTEST_SKIP() << full.why_not();
    std::string small = dir / "small/f";
    kit::result r = kit::run_kit("sweepfill", {"--streams", GetParam().streams, small, "8"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string said = "sweepfill: " + small;
    ASSERT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    std::smatch told;
    const std::string rest = r.err.substr(said.size());
    ASSERT_TRUE(std::regex_match(rest, told,
                                 std::regex("([0-9]+)(: block [0-9]+: write|\\.[0-9]+\\.partial: create|: fsync|: close)"
                                            ".*: No space left on device\n")))
        << r.err;
    const int failed = std::stoi(told[1]);
    std::set<std::string> left = names_in(dir / "small");
    if (GetParam().one_after_another) {
        EXPECT_EQ(failed, 3);
        EXPECT_EQ(left, set_names("f", 3));
    }
    EXPECT_LE(left.size(), 3u);
    std::string failed_name = "f";
    failed_name += std::to_string(failed);
    EXPECT_EQ(left.count(failed_name), 0u);
    for (const std::string& name : left) {
        ASSERT_TRUE(std::regex_match(name, std::regex("f[0-9]+"))) << name << " left";
        EXPECT_EQ(kit::read_file((fs::path(dir / "small") / name).string()), kit::patterned_bytes(8)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SweepFillFull, testing::Values(full_case{"1", true}, full_case{"16", false}),
                         [](const auto& info) { return std::string(info.param.streams); });

TEST_F(SweepFill, WriteFailureNamesTheBlockItFailedAt)
{
    // 10000 bytes hold blocks 0 and 1 whole; block 2 is where it fails.
    kit::result r = fill("4", size_limit(10000));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(kit::names_block(r.err, 2)) << r.err;
}

TEST_F(SweepFill, FilesWithinTheFileSizeLimitAreMade)
{
    kit::result r = fill("2", size_limit(8192));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_set_of(2);
}

TEST_F(SweepFill, LargestBlockCountIsAccepted)
{
    // 2^31 blocks end at block 2^31 - 1, the largest number a word holds;
    // the size limit stops the write long before that, as a write error.
    kit::result r = fill("2147483648", size_limit(4096));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(file(0)), std::string::npos) << r.err;
    EXPECT_TRUE(names_in(dir.path()).empty()) << "an incomplete file was left";
}

TEST_F(SweepFill, PrefixWhoseLastNameIs1023BytesIsFilled)
{
    std::string longest = kit::prefix_of_length(dir.path(), 1020);
    kit::result r = kit::run_kit("sweepfill", {longest, "1"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kit::read_file(longest + "999"), kit::patterned_bytes(1));
}

TEST_F(SweepFill, PrefixTooLongForIndex999MakesNoFile)
{
    std::string too_long = kit::prefix_of_length(dir.path(), 1021);
    std::string parent = fs::path(too_long).parent_path().string();
    kit::result r = kit::run_kit("sweepfill", {too_long, "1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("sweepfill: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    EXPECT_TRUE(names_in(parent).empty());
}

TEST_F(SweepFill, PrefixWhoseTemporaryNamesWouldBeTooLongForTheFileSystemMakesNoFile)
{
    // f...f999 is 244 bytes, within the 255 a name may have; the temporary
    // name of it, f...f999.PID.partial, is not.
    std::string long_name = dir / std::string(241, 'f');
    kit::result r = kit::run_kit("sweepfill", {long_name, "1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "sweepfill: " + long_name +
                  ": prefix too long: the temporary names of its files would pass the 255 bytes a file "
                  "name may have here\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(SweepFill, WrongArgumentCountGivesTheUsageLine)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {prefix}, {prefix, "1", "1"}}) {
        kit::result r = kit::run_kit("sweepfill", args);
        EXPECT_EQ(r.out, "") << args.size() << " arguments";
        EXPECT_EQ(r.err, USAGE_LINE) << args.size() << " arguments";
        EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// sweepfill started in the background, so that a test can signal it part
// way through a file. Ended by its PID.
class background_fill {
  public:
    background_fill(const std::vector<std::string>& args, const std::string& err_path, int ignored_signal = 0)
    {
        std::vector<std::string> argv{kit::bin("sweepfill")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> c_argv;
        for (auto& a : argv)
            c_argv.push_back(a.data());
        c_argv.push_back(nullptr);
        // Made here: a signal sent at once, on a busy machine, can end the
        // child before it opens the file.
        kit::write_file(err_path, "");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            // A SIGQUIT's core dump has no place beside the set.
            rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            // Signals ignored by whatever started the tests (a shell's
            // background job ignores SIGINT) would stay ignored by sweepfill.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
                ::signal(sig, sig == ignored_signal ? SIG_IGN : SIG_DFL);
            int null = ::open("/dev/null", O_RDWR);
            int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || err < 0)
                _exit(126);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execv(c_argv[0], c_argv.data());
            _exit(127);
        }
    }
    ~background_fill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    background_fill(const background_fill&) = delete;
    background_fill& operator=(const background_fill&) = delete;

    pid_t pid() const { return pid_; }

    // Sends sig, and gives the wait status once the run has ended. A run
    // the signal does not end is killed after a while, not left to fill
    // the disk.
    int signal_and_wait(int sig)
    {
        ::kill(pid_, sig);
        int wstatus = 0;
        if (!kit::wait_until([&] { return ::waitpid(pid_, &wstatus, WNOHANG) == pid_; },
                             std::chrono::seconds(30), std::chrono::milliseconds(1))) {
            ::kill(pid_, SIGKILL);
            return wait();
        }
        pid_ = -1;
        return wstatus;
    }

    int wait()
    {
        int wstatus = 0;
        while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return wstatus;
    }

  private:
    pid_t pid_ = -1;
};

std::string wait_status(int wstatus)
{
    if (WIFSIGNALED(wstatus))
        return std::string("killed by ") + ::sigabbrev_np(WTERMSIG(wstatus));
    return "exit status " + std::to_string(WEXITSTATUS(wstatus));
}

// Whatever stops a run, and wherever, a name of the set either holds the
// whole patterned file or does not exist: the file being written has a
// temporary name until it is whole and fsync'ed, and a caught signal
// removes it. Only SIGKILL can leave it, and never under a set name. With
// --streams 16, up to 16 files are being written at once, each named as
// soon as it is whole and durable, and every one not named goes (SIGKILL
// may leave each under its temporary name).
class SweepFillInterruptedStreams : public testing::TestWithParam<int> {};

TEST_P(SweepFillInterruptedStreams, NeverLeavesAPartialFileUnderASetName)
{
    const int streams = GetParam();
    // 32 MiB files: 32 writes and a long fsync each, so that the delays
    // below land in all of a file's steps, and in the first few files.
    constexpr std::int64_t BLOCKS = 8192;
    const std::string whole = kit::patterned_bytes(BLOCKS);
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> delay_us(0, 150'000);
    struct {
        int sig;
        int rounds;
    } const stops[] = {{SIGHUP, 4}, {SIGINT, 4}, {SIGTERM, 4}, {SIGQUIT, 3}, {SIGPIPE, 3}, {SIGKILL, 6}};
    for (const auto& stop : stops) {
        for (int round = 0; round < stop.rounds; ++round) {
            kit::temp_dir dir;
            std::string set = dir / "set";
            ASSERT_EQ(::mkdir(set.c_str(), 0755), 0);
            int us = delay_us(random);
            SCOPED_TRACE(std::string("SIG") + ::sigabbrev_np(stop.sig) + " after " + std::to_string(us) +
                         " us");
            background_fill run({"--streams", std::to_string(streams), set + "/f", std::to_string(BLOCKS)},
                                dir / "err");
            std::string pid = std::to_string(run.pid());
            std::this_thread::sleep_for(std::chrono::microseconds(us));
            int wstatus = run.signal_and_wait(stop.sig);
            EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == stop.sig) << wait_status(wstatus);
            EXPECT_EQ(kit::read_file(dir / "err"), "");

            std::set<std::string> names = names_in(set);
            int made = 0;
            while (names.erase(std::string("f").append(std::to_string(made))) == 1)
                ++made;
            for (int j = 0; j < made; ++j) {
                std::string name = set + "/f" + std::to_string(j);
                ASSERT_EQ(fs::file_size(name), whole.size()) << name << " is not whole";
                ASSERT_TRUE(kit::read_file(name) == whole) << name << " is not patterned";
            }
            // Files in flight are named as each is made: past the first
            // gap, up to streams - 1 more, each whole.
            for (auto left = names.begin(); left != names.end();) {
                if (!std::regex_match(*left, std::regex("f[0-9]+"))) {
                    ++left;
                    continue;
                }
                std::string name = set + "/" + *left;
                EXPECT_LT(std::stoi(left->substr(1)), made + streams) << name;
                ASSERT_EQ(fs::file_size(name), whole.size()) << name << " is not whole";
                ASSERT_TRUE(kit::read_file(name) == whole) << name << " is not patterned";
                left = names.erase(left);
            }
            if (stop.sig != SIGKILL) {
                EXPECT_TRUE(names.empty()) << "left: " << *names.begin();
                continue;
            }
            EXPECT_LE(names.size(), static_cast<std::size_t>(streams));
            for (const auto& left : names) {
                // f0 to fN are all the set names there are, so left is none:
                // a set name ends in a digit.
                EXPECT_TRUE(left.ends_with("." + pid + ".partial")) << left;
                EXPECT_EQ(left.rfind("f", 0), 0u) << left;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SweepFillInterruptedStreams, testing::Values(1, 16),
                         [](const auto& info) { return std::to_string(info.param); });

// nohup, and a shell's background jobs, start a program with signals
// ignored; the handlers must not undo that.
TEST(SweepFillInterrupted, HangupIgnoredAtTheStartStaysIgnored)
{
    kit::temp_dir dir;
    std::string set = dir / "set";
    ASSERT_EQ(::mkdir(set.c_str(), 0755), 0);
    background_fill run({set + "/f", "16"}, dir / "err", SIGHUP);
    // A run that never makes f0 is not waited on for ever: the checks below
    // tell what it did instead.
    kit::wait_until([&] { return fs::exists(set + "/f0"); }, std::chrono::seconds(30),
                    std::chrono::milliseconds(1));
    int wstatus = run.signal_and_wait(SIGHUP);
    EXPECT_EQ(wait_status(wstatus), "exit status 0");
    EXPECT_EQ(kit::read_file(dir / "err"), "");
    EXPECT_EQ(names_in(set), set_names("f"));
    EXPECT_EQ(kit::read_file(set + "/f999"), kit::patterned_bytes(16));
}

class SweepFillBadCount : public SweepFill, public testing::WithParamInterface<std::string> {};

TEST_P(SweepFillBadCount, IsAUsageErrorAndMakesNoFile)
{
    kit::result r = fill(GetParam());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, USAGE_LINE);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, SweepFillBadCount,
                         testing::Values("", "-1", "+1", "1x", "x1", " 1", "1 ", "0x10", "1.0", "1e3",
                                         "99999999999999999999", "18446744073709551617",
                                         // past the largest block count, 2^31
                                         "2147483649", "4294967296"));

} // namespace
