// What every real cluster a test brings up needs, whatever the file system:
// a directory of its own that holds all its state, a private network
// namespace that its daemons listen in, daemons started and ended by PID,
// readiness waits with deadlines, client mounts that go with the test, and
// a tear-down that runs on failure too.
//
//     cluster::workspace ws("moosefs");                   // TMPDIR/sweepkit-moosefs.XXXXXX
//     cluster::net_namespace net(ws, {"10.77.0.1"});       // lo up, and these addresses on it
//     pid_t master = cluster::start(ws, &net, {"/usr/sbin/mfsmaster", "-f", ...}, "master");
//     cluster::wait_ready([&] { return ...; }, "mfsmaster", ws.log("master"), master);
//     auto r = net.run({"mfscli", ...});                    // a tool that talks to the daemons
//
// Every daemon is a child of the test, its standard input /dev/null and its
// output in log/NAME.out, and dies with the test (PR_SET_PDEATHSIG). The
// workspace's destructor unmounts what is mounted under it, ends every
// process it recorded that still runs with its directory in its command
// line (never a PID reused since), and removes the directory; a later
// workspace does the same for the directory of a test process that died
// before it could. No mount namespace is made: the clients' mounts are in
// the test's own, and nothing else holds a copy of them.
//
// Link the CMake target `cluster_fixture`.
#pragma once

#include "kit.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cluster {

using namespace std::chrono_literals;

// Bringing a cluster up or down is not what is tested: these only bound how
// long a broken machine can hang a test.
inline constexpr std::chrono::milliseconds READY_DEADLINE = 60s;
inline constexpr std::chrono::milliseconds EXIT_DEADLINE = 10s;

class workspace {
  public:
    // Makes TMPDIR/sweepkit-KIND.XXXXXX with log/ in it, after cleaning the
    // directories of any kind whose test process is gone.
    explicit workspace(const std::string& kind);
    ~workspace();
    workspace(const workspace&) = delete;
    workspace& operator=(const workspace&) = delete;

    const std::string& dir() const { return dir_; }
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
    // The output of the daemon started as `name`.
    std::string log(const std::string& name) const { return dir_ + "/log/" + name + ".out"; }
    // Writes a PID down, for the tear-down. recorded() has those, and what
    // daemons wrote in pid files (*.pid) of their own under the directory.
    void record(pid_t pid) const;
    std::vector<pid_t> recorded() const;
    // Ends what is left (mounts first), and removes the directory; what a
    // destructor would do, for a fixture that must be gone at once.
    void clean() noexcept;

  private:
    std::string dir_;
};

// A network namespace of the cluster's own, held by a child that only
// waits: its loopback device is up and carries the given IPv4 addresses
// (127.0.0.1 always), so no port of this machine is taken or clashes with
// another test's cluster. Nothing in it reaches outside.
class net_namespace {
  public:
    net_namespace(const workspace& ws, const std::vector<std::string>& addresses = {});
    ~net_namespace();
    net_namespace(const net_namespace&) = delete;
    net_namespace& operator=(const net_namespace&) = delete;

    // /proc/PID/ns/net of the holder.
    std::string path() const;
    // Runs a command (found on PATH, or in sbin) inside the namespace;
    // options.timeout bounds it.
    kit::result run(const std::vector<std::string>& argv, const kit::run_options& options = {}) const;

  private:
    pid_t holder_ = -1;
};

// Why FUSE clients of a cluster cannot run here (root, /dev/fuse); empty
// when they can.
std::string fuse_unavailable();

// The path of a program on PATH or in the sbin directories; empty if none.
std::string find_program(const std::string& name);

// In a child about to exec: standard input from /dev/null, standard output
// and error appended to log. Only system calls, so it is safe after a fork
// in a parent with threads.
void redirect(const char* log);

// Starts argv (argv[0] found as find_program does) as a child in net (or
// in the test's own network namespace for nullptr), standard input from
// /dev/null, its output appended to ws.log(name); records its PID.
pid_t start(const workspace& ws, const net_namespace* net, std::vector<std::string> argv,
            const std::string& name);

// SIGTERM, then SIGKILL once grace has passed, and reaps it; true when it
// went within grace. A pid of 0 or less is nothing to end.
bool stop(pid_t pid, std::chrono::milliseconds grace = EXIT_DEADLINE);
// SIGKILL at once, and reaps it: the fault a test makes.
void kill_now(pid_t pid);
// Whether a child has exited (reaping it), without waiting.
bool exited(pid_t pid);

// Polls ready() until it holds; throws std::runtime_error naming what and
// the end of log if it does not within deadline, or if the daemon pid (when
// given) exits first.
void wait_ready(const std::function<bool()>& ready, const std::string& what, const std::string& log,
                pid_t pid = -1, std::chrono::milliseconds deadline = READY_DEADLINE);

// The last lines of a file, headed by its name, for a failure's message.
std::string tail(const std::string& path, std::size_t lines = 15);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// A FUSE client's mount point and its daemon, a child of the test.
struct fuse_client {
    std::string path;
    pid_t pid = -1;
};
// Waits until the client is mounted, throwing with its log if its daemon
// exits first or the deadline passes.
void wait_mounted(const fuse_client& c, const std::string& log);
// Unmounts it and waits for its daemon to exit, ending it by PID if it
// stays: a daemon that outlives its unmount may later unmount whatever is
// mounted at that path by then.
void unmount(fuse_client& c);
// Unmounts path, lazily if it is busy.
void unmount_path(const std::string& path);

// A sweepverify of a set started in the background, a child of the test
// with its output in files of the workspace, so that a test can make a
// fault while it runs and bound how long it takes.
class background_sweep {
  public:
    background_sweep(const workspace& ws, const std::string& prefix);
    ~background_sweep();
    background_sweep(const background_sweep&) = delete;
    background_sweep& operator=(const background_sweep&) = delete;

    // The index of the set's file it has open now; -1 for none.
    int reading() const;
    bool done();
    // Waits for its end, killing it at the limit (result::timed_out).
    kit::result finish(std::chrono::milliseconds limit);

  private:
    std::string prefix_;
    std::string out_;
    std::string err_;
    pid_t pid_;
    int wstatus_ = 0;
};

} // namespace cluster
