// How sweepfill gives a finished file its set name, on file systems that
// lack a way of doing it, or fail while doing it: the namefs fixture serves
// a real directory and takes away link, or rename without replacing, fails
// the fsync of the directory, or lets another writer take a name just
// before sweepfill makes it.
#include "kit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool is_mounted(const std::string& mountpoint)
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == mountpoint)
            return true;
    }
    return false;
}

// namefs over a backing directory for the life of the object. The mount
// point is a directory of the test's own, with no characters that
// /proc/self/mountinfo would escape.
class name_mount {
  public:
    name_mount(const std::string& backing, const std::string& at, const std::vector<std::string>& options)
        : at_(at)
    {
        if (::mkdir(at.c_str(), 0755) != 0)
            throw std::runtime_error("mkdir " + at + ": " + std::strerror(errno));
        std::vector<std::string> args{kit::bin("namefs"), backing, at};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            // If the test dies, the file system goes with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        for (auto until = std::chrono::steady_clock::now() + 10s; !is_mounted(at_);) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_ || std::chrono::steady_clock::now() >= until) {
                stop();
                throw std::runtime_error("namefs did not mount " + backing + " at " + at);
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~name_mount() { stop(); }
    name_mount(const name_mount&) = delete;
    name_mount& operator=(const name_mount&) = delete;

  private:
    // Unmounting ends namefs; a signal is only the fallback.
    void stop()
    {
        if (pid_ > 0) {
            if (is_mounted(at_) && kit::run({"/bin/fusermount3", "-u", "-q", at_}).status != 0)
                ::umount2(at_.c_str(), MNT_DETACH);
            auto until = std::chrono::steady_clock::now() + 10s;
            while (::waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            if (::kill(pid_, SIGKILL) == 0)
                ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        ::rmdir(at_.c_str());
    }

    std::string at_;
    pid_t pid_ = -1;
};

std::string fuse_unavailable()
{
    if (std::string why = kit::missing_root(); !why.empty())
        return why + " to mount a FUSE file system";
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "no usable /dev/fuse: " + std::string(std::strerror(errno));
    ::close(fd);
    if (::access("/bin/fusermount3", X_OK) != 0)
        return "no /bin/fusermount3";
    return {};
}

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

class SweepFillNaming : public testing::TestWithParam<naming_case> {};

TEST_P(SweepFillNaming, NeverReplacesAFileAndLeavesNoTemporaryFile)
{
    if (std::string why = fuse_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const naming_case& c = GetParam();
    kit::temp_dir dir;
    std::string backing = dir / "backing";
    ASSERT_EQ(::mkdir(backing.c_str(), 0755), 0);
    if (c.f5_taken)
        kit::write_file(backing + "/f5", "taken");
    name_mount mount(backing, dir / "mnt", c.options);
    std::string at = dir / "mnt/";

    kit::result r = kit::run_kit("sweepfill", {at + "f", "2"});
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
    EXPECT_EQ(names_in(backing), expected) << "a temporary file is left, or a name missing";
    for (int j = 0; j < c.whole; ++j)
        ASSERT_EQ(kit::read_file(backing + "/" + member(j)), kit::patterned_bytes(2)) << j;
    if (c.f5_taken) {
        EXPECT_EQ(kit::read_file(backing + "/f5"), "taken");
    }
    if (*c.claimed != '\0') {
        EXPECT_EQ(kit::read_file(backing + "/" + c.claimed), "claimed");
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SweepFillNaming, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<naming_case>& info) { return info.param.name; });

} // namespace
