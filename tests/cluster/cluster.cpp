#include "cluster.hpp"

#include "system.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cluster {
namespace {

namespace fs = std::filesystem;

constexpr auto POLL_INTERVAL = 20ms;
// The kinds of workspace whose stale directories a new one cleans.
constexpr const char* KINDS[] = {"gluster", "moosefs", "cephfs"};

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The start time of a process, in clock ticks since boot: with the PID it
// names one process for good.
std::string start_time(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

// Whether pid is a live process of the cluster in dir: its command line
// names something in dir. A PID reused by another process since is never
// signalled.
bool ours(pid_t pid, const std::string& dir)
{
    if (pid <= 1)
        return false;
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    if (status.empty() || status.find("State:\tZ") != std::string::npos)
        return false;
    return read_text("/proc/" + std::to_string(pid) + "/cmdline").find(dir + "/") != std::string::npos;
}

// Ends every process of the cluster in dir that is still there, all at
// once: SIGTERM, then SIGKILL for any left in time. Most are children of
// this process and are reaped by their owners; those of a dead test were
// not ours to reap.
void end_recorded(const std::vector<pid_t>& pids, const std::string& dir)
{
    auto left = [&] {
        std::vector<pid_t> running;
        for (pid_t pid : pids) {
            ::waitpid(pid, nullptr, WNOHANG);
            if (ours(pid, dir))
                running.push_back(pid);
        }
        return running;
    };
    auto none_left = [&] { return left().empty(); };
    for (pid_t pid : left())
        ::kill(pid, SIGTERM);
    if (kit::wait_until(none_left, EXIT_DEADLINE, POLL_INTERVAL))
        return;
    for (pid_t pid : left())
        ::kill(pid, SIGKILL);
    kit::wait_until(none_left, EXIT_DEADLINE, POLL_INTERVAL);
}

// The PIDs written down in dir/pids, and those that daemons of the cluster
// wrote in pid files of their own anywhere under dir (glusterd's bricks).
std::vector<pid_t> pids_in(const std::string& dir)
{
    std::vector<pid_t> pids;
    auto add = [&](const std::string& file) {
        std::istringstream in(read_text(file));
        long pid = 0;
        while (in >> pid)
            pids.push_back(static_cast<pid_t>(pid));
    };
    add(dir + "/pids");
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".pid" && it->is_regular_file(ec))
            add(it->path().string());
    return pids;
}

// Mounts first (a daemon cannot leave while a mount of it is busy), then
// the processes; the directory stays if a mount could not be undone.
void clean_dir(const std::string& dir) noexcept
{
    try {
        for (const auto& point : kit::mounts_under(dir))
            unmount_path(point);
        end_recorded(pids_in(dir), dir);
        for (const auto& point : kit::mounts_under(dir))
            unmount_path(point);
        if (!kit::mounts_under(dir).empty())
            return;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    } catch (...) {
        // Nothing more to be done for it; the next workspace tries again.
    }
}

bool stale_kind(const std::string& name)
{
    for (const char* kind : KINDS)
        if (name.starts_with(std::string("sweepkit-") + kind + "."))
            return true;
    return false;
}

// Directories of clusters whose test process is gone (killed before its
// destructors could run) are cleaned before a new one starts.
void sweep_stale()
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        if (!stale_kind(entry.path().filename().string()))
            continue;
        std::istringstream owner(read_text(entry.path() / "owner"));
        long pid = 0;
        std::string started;
        if (!(owner >> pid >> started)) {
            // Another test's workspace between making its directory and
            // naming its owner, unless that was long ago.
            auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), ec);
            if (ec || age < 1min)
                continue;
        } else if (kit::process_exists(static_cast<pid_t>(pid)) &&
                   start_time(static_cast<pid_t>(pid)) == started) {
            continue;
        }
        clean_dir(entry.path().string());
    }
}

// Child side of a fork: only system calls from here to exec or _exit, as
// the parent may have threads.
[[noreturn]] void die(int report, const char* what)
{
    int e = errno;
    if (report >= 0) {
        [[maybe_unused]] auto n = ::write(report, what, std::strlen(what));
        n = ::write(report, ": ", 2);
        const char* text = ::strerror(e);
        n = ::write(report, text, std::strlen(text));
    }
    _exit(127);
}

// Brings lo up and gives it the addresses, each under a label of its own
// (lo:1, lo:2 ...), as ifconfig's aliases do.
void loopback_up(const std::vector<in_addr>& addresses, int report)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0)
        die(report, "loopback flags");
    request.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &request) != 0)
        die(report, "loopback up");
    int label = 1;
    for (const auto& address : addresses) {
        ifreq alias{};
        char name[IFNAMSIZ] = "lo:";
        name[3] = static_cast<char>('0' + label / 10);
        name[4] = static_cast<char>('0' + label % 10);
        std::memcpy(alias.ifr_name, name, sizeof name);
        auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
        in->sin_family = AF_INET;
        in->sin_addr = address;
        if (::ioctl(s, SIOCSIFADDR, &alias) != 0)
            die(report, "address on lo");
        in->sin_addr.s_addr = 0xffffffff;
        if (::ioctl(s, SIOCSIFNETMASK, &alias) != 0)
            die(report, "netmask on lo");
        ++label;
    }
    ::close(s);
}

} // namespace

void redirect(const char* log)
{
    int null = ::open("/dev/null", O_RDONLY);
    int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string tail(const std::string& path, std::size_t lines)
{
    std::string text = read_text(path);
    std::size_t at = text.size();
    for (std::size_t n = 0; at > 0 && at != std::string::npos && n <= lines; ++n)
        at = text.rfind('\n', at - 1);
    std::size_t from = at == std::string::npos || at == 0 ? 0 : at + 1;
    return "\n--- " + path + " ---\n" + text.substr(from);
}

std::string fuse_unavailable()
{
    if (auto why = kit::missing_root(); !why.empty())
        return why;
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "no usable /dev/fuse: " + std::string(std::strerror(errno));
    ::close(fd);
    return {};
}

std::string find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    return kit::find_on_path(name, "/usr/sbin:/sbin:/usr/bin:/bin");
}

workspace::workspace(const std::string& kind)
{
    sweep_stale();
    std::string pattern = (fs::temp_directory_path() / ("sweepkit-" + kind + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(system_error("mkdtemp"));
    dir_ = fs::canonical(pattern).string();
    // Named in one step, so that a sweep never reads half of it.
    write_text(dir_ + "/owner.new", std::to_string(::getpid()) + " " + start_time(::getpid()) + "\n");
    fs::rename(dir_ + "/owner.new", dir_ + "/owner");
    fs::create_directory(dir_ + "/log");
}

workspace::~workspace()
{
    clean();
}

void workspace::clean() noexcept
{
    if (!dir_.empty())
        clean_dir(dir_);
}

void workspace::record(pid_t pid) const
{
    std::ofstream out(dir_ + "/pids", std::ios::app);
    out << pid << "\n";
}

std::vector<pid_t> workspace::recorded() const
{
    return pids_in(dir_);
}

net_namespace::net_namespace(const workspace& ws, const std::vector<std::string>& addresses)
{
    std::vector<in_addr> parsed;
    for (const auto& a : addresses) {
        in_addr in{};
        if (::inet_pton(AF_INET, a.c_str(), &in) != 1)
            throw std::runtime_error("not an IPv4 address: " + a);
        parsed.push_back(in);
    }
    // The child reports a failure on the pipe, and closes it unwritten once
    // the namespace is ready.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error(system_error("pipe"));
    holder_ = ::fork();
    if (holder_ < 0)
        throw std::runtime_error(system_error("fork"));
    if (holder_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(report[0]);
        if (::unshare(CLONE_NEWNET) != 0)
            die(report[1], "unshare");
        loopback_up(parsed, report[1]);
        ::close(report[1]);
        while (true)
            ::pause();
    }
    ::close(report[1]);
    std::string failure;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(report[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            failure.append(chunk, static_cast<std::size_t>(n));
    ::close(report[0]);
    ws.record(holder_);
    if (!failure.empty()) {
        stop(holder_);
        throw std::runtime_error("network namespace: " + failure);
    }
}

net_namespace::~net_namespace()
{
    stop(holder_, 1s);
}

std::string net_namespace::path() const
{
    return "/proc/" + std::to_string(holder_) + "/ns/net";
}

kit::result net_namespace::run(const std::vector<std::string>& argv, const kit::run_options& options) const
{
    std::vector<std::string> args{find_program("nsenter"), "--net=" + path(), "--", find_program(argv.at(0))};
    args.insert(args.end(), argv.begin() + 1, argv.end());
    return kit::run(args, options);
}

pid_t start(const workspace& ws, const net_namespace* net, std::vector<std::string> argv,
            const std::string& name)
{
    std::string program = find_program(argv.at(0));
    if (program.empty())
        throw std::runtime_error("no " + argv[0] + " on PATH");
    argv[0] = program;
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::string log = ws.log(name);
    int fd = -1;
    if (net != nullptr && (fd = ::open(net->path().c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        throw std::runtime_error(system_error(net->path()));

    pid_t pid = ::fork();
    if (pid < 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error(system_error("fork"));
    }
    if (pid == 0) {
        // If the test dies, the daemon goes with it; what is left of its
        // mounts, the next workspace cleans.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        redirect(log.c_str());
        if (fd >= 0 && ::setns(fd, CLONE_NEWNET) != 0)
            die(STDERR_FILENO, "setns");
        ::execv(args[0], args.data());
        die(STDERR_FILENO, "exec");
    }
    if (fd >= 0)
        ::close(fd);
    ws.record(pid);
    return pid;
}

bool stop(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return true;
    ::kill(pid, SIGTERM);
    if (kit::reaped_within(pid, grace))
        return true;
    kill_now(pid);
    return false;
}

void kill_now(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    kit::reaped_within(pid, EXIT_DEADLINE);
}

bool exited(pid_t pid)
{
    return kit::reaped_within(pid, 0ms);
}

void wait_ready(const std::function<bool()>& ready, const std::string& what, const std::string& log,
                pid_t pid, std::chrono::milliseconds deadline)
{
    bool gone = false;
    bool ok = kit::wait_until(
        [&] {
            if (ready())
                return true;
            gone = pid > 0 && exited(pid);
            return gone;
        },
        deadline, POLL_INTERVAL);
    if (gone)
        throw std::runtime_error(what + ": its daemon exited" + tail(log));
    if (!ok)
        throw std::runtime_error(what + ": not ready in time" + tail(log));
}

void wait_mounted(const fuse_client& c, const std::string& log)
{
    wait_ready([&] { return kit::is_mounted(c.path); }, "mount of " + c.path, log, c.pid);
}

void unmount_path(const std::string& path)
{
    if (::umount2(path.c_str(), 0) != 0 && kit::is_mounted(path))
        ::umount2(path.c_str(), MNT_DETACH);
}

void unmount(fuse_client& c)
{
    if (kit::is_mounted(c.path))
        unmount_path(c.path);
    if (c.pid > 0 && !kit::reaped_within(c.pid, 5s))
        stop(c.pid);
    c.pid = -1;
}

background_sweep::background_sweep(const workspace& ws, const std::string& prefix)
    : prefix_(prefix), out_(ws / "sweep.out"), err_(ws / "sweep.err"),
      pid_(start(ws, nullptr,
                 {"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>\"$3\"", kit::bin("sweepverify"), prefix, out_,
                  err_},
                 "sweep"))
{
}

background_sweep::~background_sweep()
{
    kill_now(pid_);
}

int background_sweep::reading() const
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
        std::error_code link_ec;
        std::string file = fs::read_symlink(fd.path(), link_ec).string();
        if (file.starts_with(prefix_) && file.size() > prefix_.size())
            return std::atoi(file.c_str() + prefix_.size());
    }
    return -1;
}

bool background_sweep::done()
{
    if (pid_ > 0 && ::waitpid(pid_, &wstatus_, WNOHANG) == pid_)
        pid_ = -1;
    return pid_ <= 0;
}

kit::result background_sweep::finish(std::chrono::milliseconds limit)
{
    kit::result r;
    r.timed_out = !kit::wait_until([&] { return done(); }, limit, POLL_INTERVAL);
    if (r.timed_out) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wstatus_, 0);
        pid_ = -1;
    }
    r.status = WIFEXITED(wstatus_) ? WEXITSTATUS(wstatus_) : -1;
    r.out = kit::read_file(out_);
    r.err = kit::read_file(err_);
    return r;
}

} // namespace cluster
