#include "engines_fixture.hpp"

#include "kit.hpp"
#include "namespace.hpp"
#include "system.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// "as-node NAME COMMAND...": runs COMMAND as node NAME, in UTS and mount
// namespaces of its own, with NAME as its hostname and the node's own
// directory at the shared path; the copies the mount namespace took of
// other tests' mounts are gone before COMMAND starts.
std::string as_node(const std::string& nodes, const std::string& shared, const std::string& under)
{
    return "#!/bin/sh\nnodes=" + quoted(nodes) + " shared=" + quoted(shared) + " under=" + quoted(under) +
           " own_mounts=" + quoted(kit::bin("own-mounts")) + R"(
host=$1; shift
exec "$own_mounts" --under "$under" --hostname "$host" --bind "$nodes/$host" "$shared" -- "$@"
)";
}

// ssh as the nodes answer it: "ssh [options] host command..." runs the
// command as the node, in its home and with the login shell in SHELL, as
// sshd would: GNU parallel's remote side runs the command with $SHELL, and
// runs nothing, silently, without it. PATH is kept, for the kit's programs
// under test. The options ssh takes a value after are skipped with their
// value.
std::string ssh_standin(const std::string& nodes, const std::string& bin)
{
    return "#!/bin/sh\nnodes=" + quoted(nodes) + " bin=" + quoted(bin) + R"sh(
while [ $# -gt 0 ]; do
  case $1 in
    -[BbcDEeFIiJLlmOopQRSWw]) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=$1; shift
[ "${1-}" = -- ] && shift
if [ ! -d "$nodes/$host" ]; then
  echo "ssh: Could not resolve hostname $host: Name or service not known" >&2
  exit 255
fi
SHELL=$(getent passwd "$(id -u)" | cut -d: -f7)
USER=$(id -un)
export SHELL="${SHELL:-/bin/sh}" USER LOGNAME="$USER"
exec "$bin/as-node" "$host" sh -c 'cd && exec sh -c "$1"' sh "$*"
)sh";
}

void write_script(const std::string& path, const std::string& text)
{
    kit::write_file(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void make_dirs(const std::string& path)
{
    fs::create_directories(path);
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// How often a daemon coming up is asked whether it is there: each time is
// a run of scontrol or sinfo.
constexpr auto POLL_INTERVAL = 100ms;

bool port_free(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// n TCP ports free now, below the range the kernel hands out to outgoing
// connections, starting at a place of this process's own so that two test
// processes rarely try the same ones.
std::vector<int> free_ports(std::size_t n)
{
    std::vector<int> ports;
    int start = 20000 + static_cast<int>(::getpid() % 900) * 10;
    for (int i = 0; i < 10000 && ports.size() < n; ++i) {
        int port = 20000 + (start - 20000 + i) % 10000;
        if (port_free(port))
            ports.push_back(port);
    }
    if (ports.size() < n)
        fail("no free TCP ports for Slurm");
    return ports;
}

// This machine's host name without its domain, as Slurm names hosts.
std::string short_host_name()
{
    std::string name = kit::host_name();
    if (name.empty())
        fail(std::string("gethostname: ") + std::strerror(errno));
    return name.substr(0, name.find('.'));
}

} // namespace

node_set::node_set(const std::string& root, const std::vector<std::string>& names,
                   const std::vector<std::string>& client_mounts)
    : names_(names), shared_(root + "/shared"), bin_(root + "/bin"), home_(root + "/home"),
      tmp_(root + "/tmp")
{
    std::string nodes = root + "/nodes";
    make_dirs(nodes);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string own = nodes + "/" + names[i];
        if (i < client_mounts.size()) {
            fs::create_directory_symlink(client_mounts[i], own);
            dirs_.push_back(client_mounts[i]);
        } else {
            make_dirs(own);
            dirs_.push_back(own);
        }
    }
    make_dirs(shared_);
    make_dirs(bin_);
    make_dirs(tmp_);
    // GNU parallel asks for a citation once per user; this one has given it.
    make_dirs(home_ + "/.parallel");
    kit::write_file(home_ + "/.parallel/will-cite", "");
    write_script(bin_ + "/as-node", as_node(nodes, shared_, kit::mounts_top()));
    write_script(bin_ + "/ssh", ssh_standin(nodes, bin_));
}

std::vector<std::string> node_set::environment() const
{
    std::string kit_bin = kit::bin("");
    kit_bin.pop_back();
    return {"PATH=" + bin_ + ":" + kit_bin + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + home_, "TMPDIR=" + tmp_, "LC_ALL=C"};
}

daemon_process::daemon_process(const std::vector<std::string>& argv,
                               const std::vector<std::string>& environment, const std::string& log)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        // A test killed on its time limit takes its daemons with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            _exit(126);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0)
            _exit(126);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(STDIN_FILENO);
        ::open("/dev/null", O_RDONLY);
        ::execve(args[0], args.data(), env.data());
        _exit(127);
    }
}

daemon_process::~daemon_process()
{
    stop();
}

bool daemon_process::running()
{
    if (pid_ < 0)
        return false;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void daemon_process::stop()
{
    kit::end_child(pid_, 20s);
    pid_ = -1;
}

std::string slurm_cluster::unavailable()
{
    return kit::missing_root();
}

slurm_cluster::slurm_cluster(const std::string& dir, const node_set& nodes) : conf_(dir + "/slurm.conf")
{
    for (const char* program : {"/usr/sbin/munged", "/usr/sbin/mungekey", "/usr/sbin/slurmctld",
                                "/usr/sbin/slurmd", "/usr/bin/srun", "/usr/bin/sinfo", "/usr/bin/scontrol"})
        if (::access(program, X_OK) != 0)
            fail(std::string("no ") + program +
                 " (tools/deps --test installs slurmctld, slurmd, slurm-client and munge)");
    try {
        std::string munge = dir + "/munge";
        std::string spool = dir + "/spool";
        make_dirs(munge);
        make_dirs(dir + "/state");
        for (const auto& name : nodes.names())
            make_dirs(spool + "/" + name);
        // munged serves only a socket whose every directory anyone may
        // enter, and a key only its owner may read.
        // The test's own directories are opened up for it, up to the
        // system's temporary directory.
        fs::path top = fs::temp_directory_path();
        for (fs::path p = munge;
             p.string().size() > top.string().size() && p.string().starts_with(top.string());
             p = p.parent_path())
            fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        kit::result key = kit::run({"/usr/sbin/mungekey", "--create", "--keyfile=" + munge + "/key"});
        if (key.status != 0)
            fail("mungekey: " + key.err);
        std::string socket = munge + "/socket";
        daemons_.push_back(std::make_unique<daemon_process>(
            std::vector<std::string>{"/usr/sbin/munged", "--foreground", "--socket=" + socket,
                                     "--key-file=" + munge + "/key", "--pid-file=" + munge + "/pid",
                                     "--log-file=" + munge + "/log", "--seed-file=" + munge + "/seed"},
            std::vector<std::string>{}, munge + "/out"));
        if (!kit::wait_until([&] { return fs::exists(socket) || !daemons_.back()->running(); }, 30s,
                             POLL_INTERVAL) ||
            !fs::exists(socket))
            fail("munged did not come up: " + kit::read_file(munge + "/out"));

        std::vector<int> ports = free_ports(nodes.names().size() + 1);
        std::string host = short_host_name();
        std::string conf = "ClusterName=sweepkit\n"
                           "SlurmctldHost=" +
                           host + "(127.0.0.1)\nSlurmctldPort=" + std::to_string(ports[0]) +
                           "\n"
                           "SlurmUser=root\nSlurmdUser=root\n"
                           "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" +
                           socket + "\nStateSaveLocation=" + dir + "/state\nSlurmdSpoolDir=" + spool +
                           "/%n\nSlurmctldPidFile=" + dir + "/slurmctld.pid\nSlurmdPidFile=" + dir +
                           "/slurmd.%n.pid\nSlurmctldLogFile=" + dir +
                           "/slurmctld.log\nSlurmdLogFile=" + dir +
                           "/slurmd.%n.log\n"
                           "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                           "JobAcctGatherType=jobacct_gather/none\nMpiDefault=none\n"
                           "SelectType=select/linear\nReturnToService=2\n";
        for (std::size_t i = 0; i < nodes.names().size(); ++i)
            conf += "NodeName=" + nodes.names()[i] + " NodeHostname=" + host +
                    " NodeAddr=127.0.0.1 Port=" + std::to_string(ports[i + 1]) + "\n";
        std::string all;
        for (const auto& name : nodes.names())
            all += (all.empty() ? "" : ",") + name;
        conf += "PartitionName=sweep Nodes=" + all + " Default=YES MaxTime=INFINITE State=UP\n";
        kit::write_file(conf_, conf);

        std::vector<std::string> env = {conf_variable(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        daemons_.push_back(std::make_unique<daemon_process>(
            std::vector<std::string>{"/usr/sbin/slurmctld", "-D"}, env, dir + "/slurmctld.out"));
        if (!kit::wait_until(
                [&] {
                    return kit::tool({conf_variable(), "/usr/bin/scontrol", "ping"}).out.find("UP") !=
                           std::string::npos;
                },
                30s, POLL_INTERVAL))
            fail("slurmctld did not come up: " + kit::read_file(dir + "/slurmctld.out"));

        // Each node's daemon, and so every task it starts, sees the node's
        // own directory at the shared path.
        for (std::size_t i = 0; i < nodes.names().size(); ++i) {
            const std::string& name = nodes.names()[i];
            daemons_.push_back(std::make_unique<daemon_process>(
                std::vector<std::string>{nodes.bin() + "/as-node", name, "/usr/sbin/slurmd", "-D", "-N", name},
                env, dir + "/slurmd." + name + ".out"));
        }
        std::string idle = kit::lines("idle\n", static_cast<int>(nodes.names().size()));
        if (!kit::wait_until(
                [&] {
                    return kit::tool({conf_variable(), "/usr/bin/sinfo", "-h", "-N", "-o", "%t"}).out == idle;
                },
                30s, POLL_INTERVAL))
            fail("the slurmd daemons did not all come up: " +
                 kit::tool({conf_variable(), "/usr/bin/sinfo", "-N"}).out);
    } catch (...) {
        while (!daemons_.empty())
            daemons_.pop_back();
        throw;
    }
}

slurm_cluster::~slurm_cluster()
{
    while (!daemons_.empty())
        daemons_.pop_back();
}

std::vector<pid_t> slurm_cluster::pids() const
{
    std::vector<pid_t> all;
    for (const auto& d : daemons_)
        all.push_back(d->pid());
    return all;
}
