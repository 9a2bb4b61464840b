// What the programs that read a set do alike, where a status or a silence
// is the whole answer: which failed opens they pass over without a word,
// which status wins when several apply, and how a closed output ends them.
#include "eio_mount.hpp"
#include "system.hpp"
#include "verifier.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
// a symbolic link to itself or a loop of two (ELOOP). Nothing is told and
// the status stays 0.
TEST_P(Readers, OpensThatFailForTheFileAlonePassInSilence)
{
    make(1, 2); // one file, so that the set is not empty
    fs::create_symlink(file(0), file(0));
    fs::create_symlink(file(3), file(2));
    fs::create_symlink(file(2), file(3));
    kit::result r = verify(program());
    EXPECT_EQ(r.out, "") << "symbolic link loops";
    EXPECT_EQ(r.err, "") << "symbolic link loops";
    EXPECT_EQ(r.status, 0) << "symbolic link loops";
}

// Where a set should be and not one name of it can be opened: the error
// the first name's open gets there, and what holds the place (a mount) for
// the test.
struct empty_place {
    std::string prefix;
    int first_err = ENOENT;
    std::shared_ptr<void> holds;
    std::vector<std::string> run_as = {}; // what the program is run under (setpriv), if anything
};

struct empty_case {
    std::string label;
    // Makes the place under dir; nothing, with why set, where it cannot be
    // made here.
    std::function<std::optional<empty_place>(const kit::temp_dir& dir, std::string& why)> make;
};

// Files a set is made of where it should be, so that only the fault keeps
// them from being opened.
void three_files(const std::string& prefix)
{
    for (int j = 0; j < 3; ++j)
        kit::write_patterned(prefix + std::to_string(j), 2);
}

// The smallest XFS mkfs.xfs makes is 300 MB; the image is sparse.
constexpr std::uintmax_t XFS_IMAGE = std::uintmax_t{320} << 20;

const std::vector<empty_case> EMPTY_PLACES = {
    {"MistypedPrefix",
     [](const kit::temp_dir& dir, std::string&) -> std::optional<empty_place> {
         three_files(dir / "f");
         return empty_place{dir / "g", ENOENT, nullptr};
     }},
    {"PrefixThroughAPlainFile",
     [](const kit::temp_dir& dir, std::string&) -> std::optional<empty_place> {
         kit::write_file(dir / "plain", "");
         return empty_place{dir / "plain/f", ENOTDIR, nullptr};
     }},
    // The set was made on the directory; a file system mounted over it
    // since hides it, as a mount point hides what is under it.
    {"EmptyMountPoint",
     [](const kit::temp_dir& dir, std::string& why) -> std::optional<empty_place> {
         if (why = kit::missing_root(); !why.empty())
             return {};
         fs::create_directory(dir / "mnt");
         three_files(dir / "mnt/f");
         auto over = std::make_shared<kit::mount>("tmpfs", "tmpfs", dir / "mnt", "size=1m");
         return empty_place{dir / "mnt/f", ENOENT, over};
     }},
    // xfs_io's shutdown is what XFS does when it meets corrupt metadata or
    // a failing log device: every open from then on fails with EIO.
    {"ShutDownXfs",
     [](const kit::temp_dir& dir, std::string& why) -> std::optional<empty_place> {
         if (why = kit::disk_unavailable("xfs"); why.empty() && !kit::on_path("xfs_io"))
             why = "no xfs_io on PATH";
         if (!why.empty())
             return {};
         const std::string image = dir / "xfs.img";
         kit::write_file(image, "");
         fs::resize_file(image, XFS_IMAGE);
         kit::must({"mkfs.xfs", "-f", "-q", image});
         auto loop = std::make_shared<kit::loop_device>(image);
         fs::create_directory(dir / "xfs");
         auto over = std::make_shared<kit::mount>("xfs", loop->path(), dir / "xfs");
         three_files(dir / "xfs/f");
         kit::must({"xfs_io", "-x", "-c", "shutdown", dir / "xfs"});
         // The mount goes before the loop device under it.
         auto both = std::make_shared<std::pair<std::shared_ptr<kit::loop_device>, std::shared_ptr<kit::mount>>>(
             loop, over);
         return empty_place{dir / "xfs/f", EIO, both};
     }},
    // A directory the caller may not enter: every name is EACCES.
    {"DirectoryItMayNotEnter",
     [](const kit::temp_dir& dir, std::string& why) -> std::optional<empty_place> {
         if (why = kit::missing_root(); why.empty() && !kit::on_path("setpriv"))
             why = "no setpriv on PATH";
         if (!why.empty())
             return {};
         std::vector<std::string> as_nobody{kit::find_on_path("setpriv"), "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups"};
         std::vector<std::string> check = as_nobody;
         check.insert(check.end(), {kit::bin("sweepdrop"), "--version"});
         if (kit::result r = kit::run(check, kit::with_deadline()); r.status != 0) {
             why = "the built programs cannot be run as nobody here: " + r.err;
             return {};
         }
         fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
         fs::create_directory(dir / "locked");
         three_files(dir / "locked/f");
         fs::permissions(dir / "locked", fs::perms::owner_all);
         return empty_place{dir / "locked/f", EACCES, nullptr, as_nobody};
     }},
    // A FUSE file system whose server was killed: the mount stays, and
    // every open on it fails with ENOTCONN until it is unmounted.
    {"DeadFuseMount",
     [](const kit::temp_dir& dir, std::string& why) -> std::optional<empty_place> {
         if (why = eio_mount::unavailable(); !why.empty())
             return {};
         fs::create_directory(dir / "backing");
         three_files(dir / "backing/f");
         auto mount = std::make_shared<eio_mount>(dir / "backing", std::vector<eio_fault>{});
         mount->kill_server();
         return empty_place{*mount / "f", ENOTCONN, mount};
     }},
};

void PrintTo(const empty_case& c, std::ostream* os)
{
    *os << c.label;
}

class NothingInTheSet : public testing::TestWithParam<std::tuple<std::string, empty_case>> {};

// A set with nothing in it is not a clean set: one line names the prefix
// and the first name's open error, status 4, and nothing else is told,
// whatever made every open fail.
TEST_P(NothingInTheSet, IsToldInOneLineWithTheFirstOpenErrorAndStatus4)
{
    const auto& [program, place] = GetParam();
    kit::temp_dir dir;
    std::string why;
    std::optional<empty_place> p = place.make(dir, why);
    if (!p)
        GTEST_SKIP() << why;
    std::vector<std::string> argv = p->run_as;
    argv.insert(argv.end(), {kit::bin(program), p->prefix});
    kit::result r = kit::run(argv, kit::with_deadline());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, program + ": " + p->prefix + ": no file of the set could be opened (" + p->prefix +
                         "0: " + std::strerror(p->first_err) + ")\n");
    EXPECT_EQ(r.status, 4);
}

INSTANTIATE_TEST_SUITE_P(Places, NothingInTheSet,
                         testing::Combine(testing::ValuesIn(READERS), testing::ValuesIn(EMPTY_PLACES)),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).label;
                         });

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
    const int wstatus = kit::run_kit_into_closed_pipe(program(), {prefix}, STDERR_FILENO);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "exited with " << WEXITSTATUS(wstatus);
    EXPECT_EQ(WTERMSIG(wstatus), SIGPIPE);
}

} // namespace
