// What the programs that read a set do alike, where a status or a silence
// is the whole answer: which failed opens they pass over without a word,
// which status wins when several apply, and how a closed output ends them.
#include "verifier.hpp"

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> READERS = {verifier::SINGLE, verifier::PAIR, "sweepdrop"};

class Readers : public verifier::set_test, public testing::WithParamInterface<std::string> {
  protected:
    const std::string& program() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Programs, Readers, testing::ValuesIn(READERS),
                         [](const auto& info) { return info.param; });

// A name that says nothing but "no file here for you" is a gap in the set:
// a prefix through a plain file (ENOTDIR), a symbolic link to itself or a
// loop of two (ELOOP). Nothing is told and the status stays 0.
TEST_P(Readers, OpensThatFailForTheFileAlonePassInSilence)
{
    kit::write_file(dir / "plain", "");
    kit::result r = kit::run_kit(program(), {dir / "plain/f"});
    EXPECT_EQ(r.out, "") << "through a plain file";
    EXPECT_EQ(r.err, "") << "through a plain file";
    EXPECT_EQ(r.status, 0) << "through a plain file";

    fs::create_symlink(file(0), file(0));
    fs::create_symlink(file(3), file(2));
    fs::create_symlink(file(2), file(3));
    r = verify(program());
    EXPECT_EQ(r.out, "") << "symbolic link loops";
    EXPECT_EQ(r.err, "") << "symbolic link loops";
    EXPECT_EQ(r.status, 0) << "symbolic link loops";
}

class Verifiers : public verifier::set_test, public testing::WithParamInterface<std::string> {
  protected:
    const std::string& program() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Programs, Verifiers, testing::Values(verifier::SINGLE, verifier::PAIR),
                         [](const auto& info) { return info.param; });

// A FIFO left unread (4) and a bad block whose line is lost with the
// diagnostics (3): the lost report outranks the unread file.
TEST_P(Verifiers, ALostReportOutranksAnUnreadFile)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/full";
    ASSERT_EQ(::mkfifo(file(0).c_str(), 0600), 0);
    make(1, 4, {2});
    kit::run_options to_full;
    to_full.stderr_path = "/dev/full";
    kit::result r = verify(program(), to_full);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 3);
}

// Like any filter, a verifier whose standard error is a pipe nobody reads
// any more ends by SIGPIPE at its first report, and does not go on
// sweeping into the void.
TEST_P(Verifiers, AClosedReportPipeEndsTheRunBySigpipe)
{
    make(0, 4, {2});
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const std::string path = kit::bin(program());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The test's own disposition of SIGPIPE is not the user's shell's.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(ends[1], STDERR_FILENO);
        ::execl(path.c_str(), path.c_str(), prefix.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(ends[1]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "exited with " << WEXITSTATUS(wstatus);
    EXPECT_EQ(WTERMSIG(wstatus), SIGPIPE);
}

} // namespace
