// A real GlusterFS volume for the tests, for the life of one object: its own
// glusterd, the bricks (local directories), and several FUSE client mounts of
// the volume, each a separate glusterfs client process, as the clients of a
// cluster would have.
//
//     gluster_volume volume(gluster_volume::layout::replica3);   // 3 clients
//     kit::run_kit("sweepfill", {volume.client(1) + "/f", "16"});
//     kit::run_kit("sweepverify", {volume.client(3) + "/f"});     // another client
//     kit::run_kit("corrupt", {volume.brick(2) + "/f7", "5"});    // behind its back
//     volume.set("cluster.read-subvolume-index", "1");
//
// All of it lives in one directory made for the object
// (TMPDIR/sweepkit-gluster.XXXXXX): glusterd's working and run directories,
// its sockets, every log (log/), the pid files, the bricks (bricks/bK) and
// the mount points (clients/cK). glusterd, the brick processes and the
// self-heal daemon run in a mount and network namespace of their own: a
// loopback device of their own, so no port of this machine is taken or
// clashes with another test's volume, and a private /run, /var/lib/glusterd
// and /var/log/glusterfs, where glusterd, its CLI and the helpers the CLI
// starts (glfsheal) put files whatever they are told. The CLI runs in those
// namespaces too. The clients join that network namespace only; their
// mounts are in the test's own mount namespace, where every process of the
// test sees them. The bricks and volume are named after this machine's host
// name (the CLI refuses localhost), which must resolve to a loopback
// address.
//
// The destructor unmounts the clients and reaps them, ends glusterd and then
// every process that the directory's pid files still name (the bricks, the
// self-heal daemon), by PID, and removes the directory; so does a later
// fixture's constructor for the directory of a test process that died
// before it could.
//
// Clients and bricks are numbered from 1, as gluster numbers bricks
// (Brick1, Brick2 ...). Needs root, /dev/fuse and GlusterFS (glusterd, the
// gluster CLI and the glusterfs client): check unavailable() first and skip.
// Link the CMake target `gluster_fixture`.
#pragma once

#include "cluster.hpp"
#include "kit.hpp"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class gluster_volume {
  public:
    enum class layout {
        distribute, // two bricks, each file on one of them
        replica3,   // three bricks, each file on all three
    };

    struct config {
        layout kind = layout::distribute;
        int clients = 3;
        // Volume options set before the volume starts, as `gluster volume
        // set` takes them. Translators of the bricks that are not in the
        // graph by default (debug.error-gen) take effect only this way or
        // after restart().
        std::vector<std::pair<std::string, std::string>> options = {};
        // Options given to every client's glusterfs, e.g.
        // "--fopen-keep-cache=off" or "--direct-io-mode=enable".
        std::vector<std::string> client_args = {};
    };

    // Starts glusterd, creates and starts the volume, mounts the clients, and
    // returns once every client is connected to every brick. Throws
    // std::runtime_error, with the end of the log that tells why, if any
    // step fails; what was started by then is ended first.
    explicit gluster_volume(const config& c);
    explicit gluster_volume(layout kind = layout::distribute) : gluster_volume(config{kind}) {}
    ~gluster_volume();
    gluster_volume(const gluster_volume&) = delete;
    gluster_volume& operator=(const gluster_volume&) = delete;

    // Client k's mount point (1 <= k <= clients()); every one shows the same
    // volume.
    const std::string& client(int k) const;
    int clients() const { return static_cast<int>(mounts_.size()); }
    // Brick k's directory (1 <= k <= bricks()): the files as the brick keeps
    // them, to be read or changed behind the volume's back. For replica3,
    // brick k is read subvolume k - 1 of cluster.read-subvolume-index.
    const std::string& brick(int k) const;
    int bricks() const { return static_cast<int>(bricks_.size()); }
    // The volume's name, and the directory that holds everything.
    const std::string& name() const { return name_; }
    const std::string& dir() const { return ws_.dir(); }
    // The PIDs of glusterd and of client k's glusterfs.
    pid_t glusterd_pid() const { return glusterd_; }
    pid_t client_pid(int k) const;
    // Every PID the volume's pid files name: glusterd's and the clients',
    // written down as they start, and those glusterd writes for the bricks
    // and the self-heal daemon. The destructor ends each one still there.
    std::vector<pid_t> recorded_pids() const;

    // `gluster volume set NAME option value` (and `reset NAME option`).
    // Throws if the CLI refuses it. When the option changes what the clients
    // run, returns once every client has taken it (reconfigured its graph
    // in place, or moved to a new one) and is connected again. The bricks
    // take their options a moment after the CLI returns; for one that must
    // be in force, restart(). An option that adds a translator to the
    // bricks (debug.error-gen) needs restart(), or config::options.
    void set(const std::string& option, const std::string& value);
    void reset(const std::string& option);
    // Stops and starts the volume (brick processes, self-heal daemon), and
    // returns once every client is connected to every brick again.
    void restart();
    // Mounts one more client, with these glusterfs options instead of
    // config::client_args, and returns its number.
    int add_client(const std::vector<std::string>& client_args = {});
    // Unmounts client k and mounts it again at the same place, with the
    // same options: a client with empty caches.
    void remount(int k);

    // The gluster CLI on this volume's glusterd, in script mode, e.g.
    // gluster({"volume", "heal", volume.name(), "info"}).
    kit::result gluster(const std::vector<std::string>& args) const;

    // Why the fixture cannot run here; empty when it can.
    static std::string unavailable();

  private:
    struct mount {
        std::string path;
        std::vector<std::string> args;
        pid_t pid = -1;
    };

    void start_glusterd();
    void create_volume(const config& c);
    void start_client(mount& m);
    void stop_client(mount& m);
    void wait_connected(const mount& m) const;
    std::string client_log(const mount& m) const;
    void wait_clients_connected() const;
    void checked(const std::vector<std::string>& args) const;
    void change(const std::vector<std::string>& command, const std::string& option);
    std::string client_volfiles() const;
    void teardown() noexcept;

    // Declared first: made before anything is started in it, and cleaned
    // after everything else has gone.
    cluster::workspace ws_{"gluster"};
    const std::string& dir_ = ws_.dir();
    std::string host_;
    std::string name_ = "sweep";
    std::vector<std::string> bricks_;
    std::vector<mount> mounts_;
    pid_t glusterd_ = -1;
};
