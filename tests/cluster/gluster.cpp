/*
 * Runs a private GlusterFS volume for tests. A forked glusterd gets its own mount and network
 * namespaces, the gluster CLI is run inside both to create and change the volume, and FUSE clients
 * join the network namespace alone, so that their mounts stay visible to the test. The order is
 * glusterd, then volume, then clients, because later steps reach the namespaces through
 * /proc/PID/ns of glusterd and need it alive. Started pids are recorded in ws_, which teardown
 * uses to clean up. Failures become exceptions that carry the tails of the log files.
 */
#include "gluster.hpp"

#include "namespace.hpp"
#include "system.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <netdb.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cluster::EXIT_DEADLINE;
using cluster::READY_DEADLINE;
using cluster::read_text;
using cluster::tail;
using cluster::write_text;
constexpr auto POLL_INTERVAL = 20ms;

// glusterd lives in sbin, which a PATH may leave out.
std::string find_program(const std::string& name)
{
    return kit::find_on_path(name, "/usr/sbin:/sbin:/usr/bin:/bin");
}

// Turns the empty path of a failed search into an exception, so that callers can put the result
// straight into an argument list.
std::string required_program(const std::string& name)
{
    std::string path = find_program(name);
    if (path.empty())
        throw std::runtime_error("no " + name + " on PATH");
    return path;
}

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

using kit::is_mounted;

using kit::reaped_within;

// Ends a child of ours: SIGTERM, then SIGKILL if it has not gone in time.
void end_child(pid_t pid)
{
    kit::end_child(pid, EXIT_DEADLINE);
}

// Whether host resolves to an address of 127.0.0.0/8, which the private
// loopback device of glusterd's namespace answers.
bool resolves_to_loopback(const std::string& host)
{
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    bool loopback = true;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) != 127)
            loopback = false;
    }
    ::freeaddrinfo(found);
    return loopback;
}

// Waits, at most READY_DEADLINE, until ready() holds.
template <typename Ready>
bool ready_in_time(Ready ready)
{
    return kit::wait_until(ready, READY_DEADLINE, POLL_INTERVAL);
}

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged.
// Callers build it before fork, which leaves the child nothing to allocate for execv. The closing
// nullptr marks the end of the array, as execv requires.
std::vector<char*> argv_of(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// For a forked child that cannot go on to exec. _exit skips the exit handlers and stdio buffers
// copied from the test process, which would otherwise run or be written twice.
[[noreturn]] void die(const char* what)
{
    // Read before the writes, since each of them may change errno.
    const char* reason = std::strerror(errno);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, ": ", 2);
    (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!::write(STDERR_FILENO, "\n", 1);
    _exit(126);
}

void loopback_up()
{
    // The socket carries no traffic; it is just a handle for the interface ioctls.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed, so that the name stays terminated after strncpy copies at most IFNAMSIZ - 1 bytes.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0)
        die("loopback flags");
    // The flags read above are written back with IFF_UP added, which keeps those already set.
    request.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &request) != 0)
        die("loopback up");
    ::close(s);
}

// What glusterd's mount namespace has in place of this machine's: its own
// /run (glusterd's brick sockets, and the default path of its socket, for
// the helpers the CLI starts, such as glfsheal), /var/lib/glusterd and
// /var/log/glusterfs (where glusterd and the CLI write whatever they are
// told).
struct namespace_paths {
    std::string run; // where /var/run really is
    std::string glusterd_run;
    // Becomes a symlink to socket, so that programs using the default path reach this glusterd.
    std::string default_socket;
    std::string socket;
    std::string varlib; // /var/lib/glusterd
    // The fixture's own directory, bind-mounted over varlib.
    std::string private_varlib;
    std::string varlog; // /var/log/glusterfs, empty if there is none
    std::string private_varlog;
};

} // namespace

// Nothing has been started when unavailable() gives a reason, so that throw needs no cleanup. From
// the try block on, any failure goes through teardown.
gluster_volume::gluster_volume(const config& c)
{
    if (auto why = unavailable(); !why.empty())
        throw std::runtime_error("GlusterFS cannot run here: " + why);
    host_ = kit::host_name();
    try {
        for (const char* sub : {"state", "run", "varlib", "bricks", "clients"})
            fs::create_directory(dir_ + "/" + sub);
        // Any layout other than replica3 gets two bricks.
        int count = c.kind == layout::replica3 ? 3 : 2;
        for (int k = 1; k <= count; ++k) {
            bricks_.push_back(dir_ + "/bricks/b" + std::to_string(k));
            fs::create_directory(bricks_.back());
        }
        start_glusterd();
        create_volume(c);
        for (int k = 0; k < c.clients; ++k)
            add_client(c.client_args);
    } catch (...) {
        // A constructor that throws never has its destructor run, so the processes and mounts made
        // so far must be ended here.
        teardown();
        throw;
    }
}

gluster_volume::~gluster_volume()
{
    teardown();
}

// Clients are numbered from 1: client(1) is mounts_[0]. For k = 0 the index -1 turns into a huge
// size_t, and at() throws.
const std::string& gluster_volume::client(int k) const
{
    return mounts_.at(static_cast<std::size_t>(k - 1)).path;
}

// The pid changes with each remount, and is -1 for a client that has been stopped.
pid_t gluster_volume::client_pid(int k) const
{
    return mounts_.at(static_cast<std::size_t>(k - 1)).pid;
}

std::vector<pid_t> gluster_volume::recorded_pids() const
{
    return ws_.recorded();
}

// Counts from 1 like client(), so brick(1) is the directory b1.
const std::string& gluster_volume::brick(int k) const
{
    return bricks_.at(static_cast<std::size_t>(k - 1));
}

// Everything the child needs is worked out before the fork: paths, arguments and log names. The
// child then only makes system calls and execs, while the parent polls until the CLI gets an
// answer.
void gluster_volume::start_glusterd()
{
    write_text(dir_ + "/glusterd.vol", "volume management\n"
                                       "    type mgmt/glusterd\n"
                                       "    option working-directory " +
                                           dir_ +
                                           "/state\n"
                                           "    option run-directory " +
                                           dir_ +
                                           "/run\n"
                                           "    option logging-directory " +
                                           dir_ +
                                           "/log\n"
                                           "    option glusterd-sockfile " +
                                           dir_ +
                                           "/glusterd.socket\n"
                                           "    option transport-type socket\n"
                                           "    option transport.socket.bind-address 127.0.0.1\n"
                                           "    option transport.socket.read-fail-log off\n"
                                           "    option ping-timeout 0\n"
                                           "    option event-threads 1\n"
                                           "end-volume\n");
    namespace_paths ns;
    // /var/run is often a symlink to /run; the real path is the one to mount over.
    ns.run = fs::canonical("/var/run").string();
    ns.glusterd_run = ns.run + "/gluster";
    ns.default_socket = ns.run + "/glusterd.socket";
    ns.socket = dir_ + "/glusterd.socket";
    ns.varlib = fs::canonical("/var/lib/glusterd").string();
    ns.private_varlib = dir_ + "/varlib";
    std::error_code ec;
    // With an error_code a missing directory gives false instead of an exception. varlog then
    // stays empty and the child skips that bind mount.
    if (fs::is_directory("/var/log/glusterfs", ec))
        ns.varlog = fs::canonical("/var/log/glusterfs").string();
    ns.private_varlog = dir_ + "/log";
    std::string log = dir_ + "/log/glusterd.out";
    // -N keeps glusterd in the foreground, so the forked pid is its own pid. Reaping, the
    // /proc/PID/ns paths and end_child all depend on that.
    std::vector<std::string> args{required_program("glusterd"), "-N", "-f",
                                  dir_ + "/glusterd.vol",       "-l", dir_ + "/log/glusterd.log"};
    auto argv = argv_of(args);
    const std::string under = kit::mounts_top();

    glusterd_ = ::fork();
    if (glusterd_ < 0)
        throw std::runtime_error(system_error("fork"));
    // No exception may leave this block, or the child would carry on as a second copy of the test.
    // Each failed step ends in die instead.
    if (glusterd_ == 0) {
        // If the test dies, glusterd goes with it; what it started is
        // cleaned by the next fixture.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        cluster::redirect(log.c_str());
        // Must come before the mounts below, which would otherwise change the machine's own tree.
        if (kit::new_mount_namespace(CLONE_NEWNET) != 0)
            die("unshare");
        if (kit::detach_foreign_mounts(under.c_str(), nullptr) != 0)
            die("detach the other tests' mounts");
        // The empty tmpfs hides what was in the run directory, so the gluster directory and the
        // socket link have to be made after it.
        if (::mount("tmpfs", ns.run.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            die("tmpfs on /run");
        if (::mkdir(ns.glusterd_run.c_str(), 0755) != 0)
            die("mkdir /run/gluster");
        // The link dangles for now: its target appears once glusterd opens its socket.
        if (::symlink(ns.socket.c_str(), ns.default_socket.c_str()) != 0)
            die("link /run/glusterd.socket");
        if (::mount(ns.private_varlib.c_str(), ns.varlib.c_str(), nullptr, MS_BIND, nullptr) != 0)
            die("bind /var/lib/glusterd");
        if (!ns.varlog.empty() &&
            ::mount(ns.private_varlog.c_str(), ns.varlog.c_str(), nullptr, MS_BIND, nullptr) != 0)
            die("bind /var/log/glusterfs");
        // Needed before exec, as glusterd listens on 127.0.0.1.
        loopback_up();
        ::execv(argv[0], argv.data());
        // Reached only if execv failed, since it does not return on success.
        die("exec glusterd");
    }
    // Recorded before the wait, so that cleanup knows the pid even if glusterd never answers.
    ws_.record(glusterd_);

    bool exited = false;
    // A child that has exited also ends the wait, so a bad start is reported at once rather than
    // after READY_DEADLINE. Early tries that find no socket yet simply give a non-zero status.
    bool ready = ready_in_time([&] {
        exited = reaped_within(glusterd_, 0ms);
        return exited || gluster({"volume", "list"}).status == 0;
    });
    if (!ready || exited) {
        // The pid has been reaped and may be given to another process, so it must not be kept for
        // a later signal.
        if (exited)
            glusterd_ = -1;
        throw std::runtime_error("glusterd did not come up" + tail(log) + tail(dir_ + "/log/glusterd.log"));
    }
}

// Needs a running glusterd, since its namespaces are opened by pid. A failing command is not an
// exception here: the caller gets the status, and checked() is the variant that throws.
kit::result gluster_volume::gluster(const std::vector<std::string>& args) const
{
    // In glusterd's namespaces: the CLI writes under /var/lib/glusterd too.
    std::string ns = "/proc/" + std::to_string(glusterd_) + "/ns/";
    // The "--" ends nsenter's own options, so those after it go to gluster. Script mode keeps the
    // CLI from asking for confirmation, for instance on volume stop.
    std::vector<std::string> argv{required_program("nsenter"),
                                  "--mount=" + ns + "mnt",
                                  "--net=" + ns + "net",
                                  "--",
                                  required_program("gluster"),
                                  "--glusterd-sock=" + dir_ + "/glusterd.socket",
                                  "--log-file=" + dir_ + "/log/cli.log",
                                  "--mode=script",
                                  "--timeout=60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kit::run(argv);
}

void gluster_volume::checked(const std::vector<std::string>& args) const
{
    auto r = gluster(args);
    if (r.status != 0) {
        std::string command = "gluster";
        for (const auto& a : args)
            command += " " + a;
        throw std::runtime_error(command + ": status " + std::to_string(r.status) + ": " + r.out + r.err +
                                 tail(dir_ + "/log/glusterd.log"));
    }
}

void gluster_volume::create_volume(const config& c)
{
    // For replica3 the command reads: volume create NAME replica 3 HOST:DIR/bricks/b1
    // HOST:DIR/bricks/b2 HOST:DIR/bricks/b3 force. Without the replica words gluster spreads files
    // over the bricks and keeps no copies.
    std::vector<std::string> create{"volume", "create", name_};
    if (c.kind == layout::replica3) {
        create.push_back("replica");
        create.push_back("3");
    }
    for (const auto& b : bricks_)
        create.push_back(host_ + ":" + b);
    // Bricks on the root file system and all on one host: gluster asks for
    // force to take either.
    create.push_back("force");
    checked(create);
    // Set before the start, so that the bricks and clients begin with these options.
    for (const auto& [option, value] : c.options)
        checked({"volume", "set", name_, option, value});
    checked({"volume", "start", name_});
}

int gluster_volume::add_client(const std::vector<std::string>& client_args)
{
    mount m;
    m.path = dir_ + "/clients/c" + std::to_string(mounts_.size() + 1);
    m.args = client_args;
    fs::create_directory(m.path);
    // Stored before the start, so that teardown finds the mount if the start throws. start_client
    // gets the stored entry, not m, because it writes the pid into it.
    mounts_.push_back(m);
    start_client(mounts_.back());
    return clients();
}

// Joins the network namespace of glusterd to reach it and the bricks, but keeps the mount
// namespace of the test, where the FUSE mount has to appear. Used for a first start and for a
// remount alike.
void gluster_volume::start_client(mount& m)
{
    std::string name = fs::path(m.path).filename().string();
    std::string log = dir_ + "/log/" + name + ".out";
    std::vector<std::string> args{required_program("glusterfs"),
                                  "-N",
                                  "--process-name",
                                  "fuse",
                                  "--volfile-server=" + host_,
                                  "--volfile-id=" + name_,
                                  "--log-file=" + client_log(m)};
    // Extra arguments go before the mount point, which comes last.
    args.insert(args.end(), m.args.begin(), m.args.end());
    args.push_back(m.path);
    auto argv = argv_of(args);
    std::string netns = "/proc/" + std::to_string(glusterd_) + "/ns/net";
    // Opened before the fork, so that a failure is an exception in the parent. O_CLOEXEC keeps the
    // descriptor from reaching glusterfs.
    int net = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (net < 0)
        throw std::runtime_error(system_error(netns));

    m.pid = ::fork();
    if (m.pid < 0) {
        ::close(net);
        throw std::runtime_error(system_error("fork"));
    }
    if (m.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        cluster::redirect(log.c_str());
        if (::setns(net, CLONE_NEWNET) != 0)
            die("setns");
        ::execv(argv[0], argv.data());
        die("exec glusterfs");
    }
    ::close(net);
    ws_.record(m.pid);

    bool exited = false;
    // Ends on a mount or on an exit. The two are told apart afterwards by exited, as both make the
    // wait return true.
    bool mounted = ready_in_time([&] {
        if (is_mounted(m.path))
            return true;
        exited = reaped_within(m.pid, 0ms);
        return exited;
    });
    if (!mounted || exited) {
        if (exited)
            m.pid = -1;
        throw std::runtime_error("glusterfs did not mount " + m.path + tail(log) + tail(client_log(m)));
    }
    wait_connected(m);
}

// A client is ready once the client translator of every brick, in the graph
// it runs, says it is connected; until then a write could miss a replica.
void gluster_volume::wait_connected(const mount& m) const
{
    // The client translators count from 0, unlike brick(): for a volume v with two bricks they are
    // v-client-0 and v-client-1. Each try goes through the "active" link again, so a switch to a
    // new graph during the wait is followed.
    bool connected = ready_in_time([&] {
        for (int i = 0; i < bricks(); ++i) {
            std::string priv =
                m.path + "/.meta/graphs/active/" + name_ + "-client-" + std::to_string(i) + "/private";
            if (read_text(priv).find("connected = 1") == std::string::npos)
                return false;
        }
        return true;
    });
    if (!connected)
        throw std::runtime_error(m.path + ": not connected to every brick" + tail(client_log(m)));
}

// For the mount c1 this is log/c1.log, beside c1.out for the output of the process. The name
// depends on the path alone, so a remounted client goes on with the same file.
std::string gluster_volume::client_log(const mount& m) const
{
    return dir_ + "/log/" + fs::path(m.path).filename().string() + ".log";
}

void gluster_volume::wait_clients_connected() const
{
    for (const auto& m : mounts_)
        wait_connected(m);
}

// Also works on a client that never mounted or has already stopped, as both steps are conditional.
// The path and arguments stay in m, ready for start_client.
void gluster_volume::stop_client(mount& m)
{
    if (is_mounted(m.path))
        cluster::unmount_path(m.path);
    // Unmounted, glusterfs reads the end of /dev/fuse and should exit, but
    // now and then it waits there for good; SIGTERM ends it at once.
    if (m.pid > 0 && !reaped_within(m.pid, 200ms))
        end_child(m.pid);
    m.pid = -1;
}

// Same path, arguments and log, but a new process and so a new pid. k counts from 1.
void gluster_volume::remount(int k)
{
    auto& m = mounts_.at(static_cast<std::size_t>(k - 1));
    stop_client(m);
    start_client(m);
}

// The volume files glusterd serves the clients: when they change, the
// clients build a new graph.
std::string gluster_volume::client_volfiles() const
{
    std::string dir = dir_ + "/state/vols/" + name_ + "/";
    return read_text(dir + name_ + ".tcp-fuse.vol") + read_text(dir + "trusted-" + name_ + ".tcp-fuse.vol");
}

void gluster_volume::set(const std::string& option, const std::string& value)
{
    change({"volume", "set", name_, option, value}, option);
}

void gluster_volume::reset(const std::string& option)
{
    change({"volume", "reset", name_, option}, option);
}

// A client told of a new volume file either reconfigures its graph in
// place, the top translator (named after the volume) last, or builds a new
// graph and moves to it; its log says which, and when.
void gluster_volume::change(const std::vector<std::string>& command, const std::string& option)
{
    // Log sizes and graph links are taken before the command runs. Taken later, they could already
    // include the change, and the wait below would miss it.
    std::vector<std::size_t> logged;
    std::vector<std::string> graphs;
    for (const auto& m : mounts_) {
        logged.push_back(read_text(client_log(m)).size());
        graphs.push_back(fs::read_symlink(m.path + "/.meta/graphs/active").string());
    }
    std::string before = client_volfiles();
    checked(command);
    // The option does not touch what clients are served, so no client will log anything and
    // waiting would just run into the deadline.
    if (client_volfiles() == before)
        return;
    // The number is the graph's, and the colon right after the name picks the top translator. For
    // a volume v, "] 0-v: option " matches, but "] 0-v-client-0: option " does not, so an early
    // line from a lower translator does not end the wait.
    const std::regex reconfigured("\\] [0-9]+-" + name_ + ": option |No change in volfile");
    for (std::size_t i = 0; i < mounts_.size(); ++i) {
        const auto& m = mounts_[i];
        bool taken = ready_in_time([&] {
            // Looks only at what was added since the command: with 5000 bytes logged before, the
            // text starts at offset 5000.
            std::string news = read_text(client_log(m)).substr(logged[i]);
            auto told = news.find("mgmt: Volume file changed");
            if (told == std::string::npos)
                return false;
            std::error_code ec;
            // The link is read first, so ec is already set when it is tested. A failed read gives
            // an empty string, which differs from the old graph too, and without the ec test would
            // pass for a move.
            if (fs::read_symlink(m.path + "/.meta/graphs/active", ec).string() != graphs[i] && !ec)
                return true;
            // Searches from the notice onwards, so that option lines logged before it do not
            // count.
            return std::regex_search(news.begin() + static_cast<std::ptrdiff_t>(told), news.end(),
                                     reconfigured);
        });
        if (!taken)
            throw std::runtime_error(m.path + " did not take " + option + tail(client_log(m)));
        // A new graph makes its own connections to the bricks, so having taken the option does not
        // yet mean being ready for writes.
        wait_connected(m);
    }
}

// The clients stay mounted throughout and reconnect by themselves once the bricks are back.
void gluster_volume::restart()
{
    checked({"volume", "stop", name_, "force"});
    checked({"volume", "start", name_});
    wait_clients_connected();
}

// Clients go first, while the bricks can still answer them. An exception from one client skips the
// remaining ones, which are then left to ws_.clean(). Outside the try block an exception would end
// the program, because of noexcept.
void gluster_volume::teardown() noexcept
{
    try {
        for (auto& m : mounts_)
            stop_client(m);
    } catch (...) {
        // Whatever went wrong, what is left is ended below.
    }
    // glusterd first, so that it cannot start a brick again; then the bricks
    // and the self-heal daemon by their pid files. Stopping the volume
    // through glusterd would end them too, but takes seconds longer.
    end_child(glusterd_);
    glusterd_ = -1;
    ws_.clean();
}

// Gives the first reason found why the fixture cannot run, or an empty string if it can.
std::string gluster_volume::unavailable()
{
    if (::geteuid() != 0)
        return "needs root to run glusterd and mount FUSE clients";
    // Opened rather than just looked up, since the device node may exist and still be refused.
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "no usable /dev/fuse: " + std::string(std::strerror(errno));
    ::close(fd);
    for (const char* program : {"glusterd", "gluster", "glusterfs", "nsenter"})
        if (find_program(program).empty())
            return std::string("no ") + program +
                   " (tools/deps --test installs glusterfs-server and glusterfs-client)";
    std::error_code ec;
    // The private directory is mounted over this one, so it has to exist.
    if (!fs::is_directory("/var/lib/glusterd", ec))
        return "no /var/lib/glusterd (glusterfs-server is not installed whole)";
    std::string host = kit::host_name();
    // Bricks and the volfile server are addressed by this name, and the private network namespace
    // has nothing but loopback to answer it.
    if (host.empty() || host == "localhost" || !resolves_to_loopback(host))
        return "the host name '" + host + "' does not resolve to a loopback address only";
    // Namespaces may be refused in a container.
    pid_t pid = ::fork();
    // Tried in a child, because the call moves its caller into the new namespaces and the test
    // must stay where it is.
    if (pid == 0)
        _exit(kit::new_mount_namespace(CLONE_NEWNET) == 0 ? 0 : 1);
    int wstatus = 0;
    // A failed fork is tested first: waitpid with -1 would wait for any child of the test.
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
        return "cannot make mount and network namespaces";
    return {};
}
