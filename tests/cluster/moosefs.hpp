// A real MooseFS for the tests, for the life of one object: a master, a few
// chunkservers and several mfsmount clients, all in one workspace
// (TMPDIR/sweepkit-moosefs.XXXXXX) and one private network namespace.
//
//     moosefs_cluster mfs;                                  // 3 chunkservers, 2 clients
//     mfs.set_goal(mfs.client(1) + "/set", 1);              // one copy of each chunk
//     kit::run_kit("sweepfill", {mfs.client(1) + "/set/f", "16"});
//     auto chunk = mfs.chunk_of(mfs.client(1) + "/set/f0");  // where its copies are
//     mfs.stop_chunkserver(chunk.copies[0]);                 // to change a chunk file behind it
//
// A chunkserver refuses a master on 127/8, so the namespace's lo carries
// 10.77.0.1 for the master and 10.77.0.1K for chunkserver K. Each
// chunkserver keeps its chunks in a directory of the workspace (disks/dK):
// `DISK/XX/chunk_ID_VERSION.mfs`, 8192 bytes of header and then the data,
// whose CRC covers 64 KiB. The clients run mfsmount in that namespace, their
// mounts in the test's own, with mfsioretries and mfstimeout low, so that a
// lost server costs a sweep seconds, not minutes; trash time is 0, so that
// a removed file gives its space back at once.
//
// Clients and chunkservers are numbered from 1. Needs root, /dev/fuse and
// the MooseFS packages: check unavailable() first and skip. Link the CMake
// target `moosefs_fixture`.
#pragma once

#include "cluster.hpp"

#include <optional>
#include <string>
#include <vector>

class moosefs_cluster {
  public:
    struct config {
        int chunkservers = 3;
        // The -o options of each client beyond the fixture's own, one entry
        // per client: {"mfscachemode=YES", "mfsattrcacheto=60"}.
        std::vector<std::vector<std::string>> clients = {{}, {}};
    };

    // What the client's options are unless a client names its own.
    static constexpr int IO_RETRIES = 3;
    static constexpr int TIMEOUT_SECONDS = 10;

    explicit moosefs_cluster(const config& c);
    moosefs_cluster() : moosefs_cluster(config{}) {}
    ~moosefs_cluster();
    moosefs_cluster(const moosefs_cluster&) = delete;
    moosefs_cluster& operator=(const moosefs_cluster&) = delete;

    const std::string& client(int k) const;
    int clients() const { return static_cast<int>(clients_.size()); }
    int chunkservers() const { return static_cast<int>(servers_.size()); }
    // Chunkserver k's chunk directory.
    const std::string& disk(int k) const;
    const std::string& dir() const { return ws_.dir(); }
    const cluster::workspace& workspace() const { return ws_; }
    pid_t master_pid() const { return master_; }
    pid_t chunkserver_pid(int k) const;
    pid_t client_pid(int k) const;

    // An mfs tool (mfsfileinfo, mfssetgoal ...) in the cluster's namespace,
    // where it reaches the master.
    kit::result tool(const std::vector<std::string>& argv) const;
    void set_goal(const std::string& path, int goal) const;

    // The first chunk of a file: its id and version, and the chunkservers
    // holding a valid copy.
    struct chunk {
        std::string id; // "0000000000000001_00000001"
        std::vector<int> copies;
        int invalid = 0; // copies the master knows as INVALID
    };
    chunk chunk_of(const std::string& path) const;
    // The file that holds that chunk on chunkserver k.
    std::string chunk_file(const chunk& c, int k) const;

    // Ends chunkserver k (SIGTERM, or SIGKILL for kill_chunkserver) and
    // starts it again; start returns once the master lists it.
    void stop_chunkserver(int k);
    void kill_chunkserver(int k);
    void start_chunkserver(int k);
    // SIGKILL to the master, and a start after one (mfsmaster -a: it mends
    // its metadata from the changelogs), which returns once the master
    // lists every chunkserver again.
    void kill_master();
    void start_master();

    // Unmounts client k and mounts it again, with empty caches.
    void remount(int k);
    // Mounts one more client with these -o options beyond the fixture's
    // own, and returns its number.
    int add_client(const std::vector<std::string>& options);

    static std::string unavailable();

  private:
    struct server {
        std::string disk;
        std::string conf;
        pid_t pid = -1;
    };
    struct client_mount {
        cluster::fuse_client fuse;
        std::vector<std::string> options;
    };

    void write_configs(const config& c);
    void start_master_with(const std::vector<std::string>& extra);
    int connections(int k) const;
    bool offers_space(int k) const;
    void start_client(client_mount& m);
    void teardown() noexcept;

    cluster::workspace ws_{"moosefs"};
    std::optional<cluster::net_namespace> net_;
    pid_t master_ = -1;
    std::vector<server> servers_;
    std::vector<client_mount> clients_;
};
