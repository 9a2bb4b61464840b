#include "eio_mount.hpp"

#include "kit.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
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
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return {};
}

std::string make_mountpoint()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "eiofs.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    return std::filesystem::canonical(pattern).string();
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
    const std::string wanted = mountinfo_escaped(mountpoint);
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == wanted)
            return true;
    }
    return false;
}

// The fault as eiofs takes it: NAME:BLOCK for EIO, NAME:BLOCK:ESTALE for
// another errno, NAME:BLOCK:hang, NAME:BLOCK:interrupt.
std::string fault_argument(const eio_fault& f)
{
    std::string argument = f.name + ":" + std::to_string(f.block);
    if (f.action == eio_action::hang)
        return argument + ":hang";
    if (f.action == eio_action::interrupt)
        return argument + ":interrupt";
    if (f.err == EIO)
        return argument;
    const char* name = ::strerrorname_np(f.err);
    if (name == nullptr)
        throw std::invalid_argument("eio_mount: no name for errno " + std::to_string(f.err));
    return argument + ":" + name;
}

// argv is made before the fork: a test may run threads, and the child
// should only exec.
[[noreturn]] void exec_eiofs(const std::vector<char*>& argv, int notices)
{
    // If the test dies, the file system goes with it instead of staying mounted.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(notices, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    _exit(127);
}

using kit::reaped_within;

void unmount(const std::string& mountpoint)
{
    std::string fusermount = find_program("fusermount3");
    if (!fusermount.empty() && kit::run({fusermount, "-u", "-q", mountpoint}).status == 0)
        return;
    if (is_mounted(mountpoint))
        ::umount2(mountpoint.c_str(), MNT_DETACH);
}

// Unmounting ends the eiofs loop; a signal is only the fallback.
void stop(pid_t pid, const std::string& mountpoint)
{
    unmount(mountpoint);
    if (reaped_within(pid, EXIT_DEADLINE))
        return;
    kit::end_child(pid, EXIT_DEADLINE);
}

} // namespace

eio_mount::eio_mount(const std::string& backing, const std::vector<eio_fault>& faults)
    : mountpoint_(make_mountpoint())
{
    std::vector<std::string> arguments{kit::bin("eiofs"), backing, mountpoint_};
    for (const auto& f : faults)
        arguments.push_back(fault_argument(f));
    std::vector<char*> argv;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ::rmdir(mountpoint_.c_str());
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::rmdir(mountpoint_.c_str());
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0)
        exec_eiofs(argv, pipe_fds[1]);
    ::close(pipe_fds[1]);
    notices_ = pipe_fds[0];

    auto until = std::chrono::steady_clock::now() + MOUNT_DEADLINE;
    while (!is_mounted(mountpoint_)) {
        int wstatus = 0;
        bool exited = ::waitpid(pid_, &wstatus, WNOHANG) == pid_;
        if (exited || std::chrono::steady_clock::now() >= until) {
            if (!exited)
                stop(pid_, mountpoint_);
            ::close(notices_);
            ::rmdir(mountpoint_.c_str());
            throw std::runtime_error("eiofs did not mount " + backing + " at " + mountpoint_);
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

eio_mount::~eio_mount()
{
    if (pid_ > 0)
        stop(pid_, mountpoint_);
    else
        unmount(mountpoint_);
    ::close(notices_);
    ::rmdir(mountpoint_.c_str());
}

std::optional<pid_t> eio_mount::waiting_reader(std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (auto end = heard_.find('\n'); end != std::string::npos) {
            // "waiting NAME:BLOCK PID"
            std::string notice = heard_.substr(0, end);
            heard_.erase(0, end + 1);
            auto space = notice.rfind(' ');
            if (notice.starts_with("waiting ") && space != std::string::npos)
                return static_cast<pid_t>(std::stol(notice.substr(space + 1)));
            continue;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd wanted{notices_, POLLIN, 0};
        int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[256];
        ssize_t n = ::read(notices_, chunk, sizeof chunk);
        if (n <= 0)
            return std::nullopt; // eiofs has gone
        heard_.append(chunk, static_cast<std::size_t>(n));
    }
}

void eio_mount::kill_server()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string eio_mount::unavailable()
{
    if (::geteuid() != 0)
        return "needs root to mount a FUSE file system";
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "no usable /dev/fuse: " + std::string(std::strerror(errno));
    ::close(fd);
    if (find_program("fusermount3").empty())
        return "no fusermount3 on PATH";
    return {};
}
