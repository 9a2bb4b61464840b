/*
 * Starts a FUSE server as a child process, waits until the kernel lists its mount, and takes
 * everything down again. The constructor calls end() itself when it fails, because no destructor
 * runs for an object whose constructor threw. In pid_ and output_, -1 means there is nothing to
 * reap or close, which lets end() work after a half-finished start and after kill_server().
 */
#include "fuse_mount.hpp"

#include "kit.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Setting up and tearing down a mount is not what is tested: these only bound
// how long a broken machine can hang a test.
constexpr auto MOUNT_DEADLINE = 10s;
constexpr auto EXIT_DEADLINE = 10s;
constexpr auto POLL_INTERVAL = 10ms;

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    // The first match in PATH order wins. Empty entries are skipped, and an empty result means not
    // found.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return {};
}

// /proc/self/mountinfo writes these four characters of a path as octal escapes.
std::string mountinfo_escaped(const std::string& path)
{
    std::string out;
    for (char c : path) {
        switch (c) {
        case ' ':
            out += "\\040";
            break;
        case '\t':
            out += "\\011";
            break;
        case '\n':
            out += "\\012";
            break;
        case '\\':
            out += "\\134";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool is_mounted(const std::string& mountpoint)
{
    // The wanted path is escaped once instead of unescaping every line: "/tmp/a b" is looked for
    // as "/tmp/a\040b".
    const std::string wanted = mountinfo_escaped(mountpoint);
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field. The match is exact, so the path must be absolute and
        // free of symlinks.
        if (fields >> id >> parent >> device >> root >> point && point == wanted)
            return true;
    }
    return false;
}

// argv is made before the fork: a test may run threads, and the child
// should only exec. output -1 sends standard output to /dev/null.
[[noreturn]] void exec_server(const std::vector<char*>& argv, int output)
{
    // If the test dies, the file system goes with it instead of staying mounted.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Opened for both reading and writing, as it may serve as standard input and output. The
    // copies dup2 makes do not close on exec, unlike the pipe's own descriptors.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(output >= 0 ? output : null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    // Reached only if execv failed. _exit leaves alone the exit handlers and unwritten stdio
    // buffers copied from the test.
    _exit(127);
}

// Takes err as an argument because callers run end() first, which can change errno.
[[noreturn]] void fail(const std::string& what, int err)
{
    throw std::runtime_error(what + ": " + std::strerror(err));
}

} // namespace

fuse_mount::fuse_mount(const std::string& program, const std::string& backing, const std::string& mountpoint,
                       const std::vector<std::string>& args, bool keep_output)
    : mountpoint_(mountpoint)
{
    std::vector<std::string> arguments{program, backing, mountpoint_};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of arguments, which must not change from here on.
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (keep_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        int err = errno;
        end();
        fail("pipe", err);
    }
    // Stored before the fork, so that end() closes it if the fork fails.
    output_ = pipe_fds[0];
    pid_ = ::fork();
    if (pid_ < 0) {
        int err = errno;
        ::close(pipe_fds[1]);
        end();
        fail("fork", err);
    }
    if (pid_ == 0)
        exec_server(argv, pipe_fds[1]);
    // With this copy of the write end open, a reader of output() would never see end of file after
    // the server's death.
    if (pipe_fds[1] >= 0)
        ::close(pipe_fds[1]);

    // The wait ends on a live mount or on the server's exit; pid_ at -1 tells the second from the
    // first.
    bool settled = kit::wait_until(
        [this] {
            if (is_mounted(mountpoint_))
                return true;
            if (::waitpid(pid_, nullptr, WNOHANG) != pid_)
                return false;
            // Already reaped: the number may be given to another process, so it must not be
            // signalled or waited for again.
            pid_ = -1;
            return true;
        },
        MOUNT_DEADLINE, POLL_INTERVAL);
    if (!settled || pid_ < 0) {
        end();
        throw std::runtime_error(std::filesystem::path(program).filename().string() + " did not mount " +
                                 backing + " at " + mountpoint_);
    }
}

fuse_mount::~fuse_mount()
{
    end();
}

void fuse_mount::end()
{
    // Unmounting ends the server's loop; a signal is only the fallback.
    std::string fusermount = find_program("fusermount3");
    // A failed fusermount3 matters only if the mount is still there. MNT_DETACH takes it away even
    // while files on it are open.
    if ((fusermount.empty() || kit::run({fusermount, "-u", "-q", mountpoint_}).status != 0) &&
        is_mounted(mountpoint_))
        ::umount2(mountpoint_.c_str(), MNT_DETACH);
    if (pid_ > 0 && !kit::reaped_within(pid_, EXIT_DEADLINE))
        kit::end_child(pid_, EXIT_DEADLINE);
    pid_ = -1;
    if (output_ >= 0)
        ::close(output_);
    // The directory goes last, since rmdir fails on one that is still a mount point.
    output_ = -1;
    ::rmdir(mountpoint_.c_str());
}

void fuse_mount::kill_server()
{
    // Nothing to do for a server already reaped, so a second call is harmless.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string fuse_mount::unavailable()
{
    if (std::string why = kit::missing_root(); !why.empty())
        return why + " to mount a FUSE file system";
    // Opening the device, rather than looking for its name, also shows a missing permission or
    // driver.
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "no usable /dev/fuse: " + std::string(std::strerror(errno));
    ::close(fd);
    if (find_program("fusermount3").empty())
        return "no fusermount3 on PATH";
    return {};
}
