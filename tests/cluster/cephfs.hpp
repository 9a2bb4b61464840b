// A real CephFS for the tests, for the life of one object: one monitor, one
// manager, one or more BlueStore OSDs on files, one MDS and several
// ceph-fuse clients, all in one workspace (TMPDIR/sweepkit-cephfs.XXXXXX)
// and one private network namespace, where the monitor listens on
// 127.0.0.1:6789. Authentication is off.
//
//     cephfs_cluster ceph({.osds = 2});                      // pool size 2
//     kit::write_patterned(ceph.client(1) + "/f1", 4);
//     auto at = ceph.locate(ceph.client(1) + "/f1");        // its first object
//     ceph.stop_osd(at.acting[1]);                          // its replica
//     auto bytes = ceph.object_bytes(at.acting[1], at);     // as the OSD keeps it
//
// Every ceph tool runs in that namespace with the cluster's ceph.conf: even
// ceph-objectstore-tool asks the monitor for its configuration. The pools
// keep the placement groups they are made with (no autoscaling), so an
// object stays where locate() found it. Each file's data is in objects
// INODE.00000000, INODE.00000001 ... of 4 MiB in the data pool.
//
// Clients and OSDs: clients from 1, OSDs by their Ceph ids from 0. Needs
// root, /dev/fuse and the ceph and ceph-fuse packages: check unavailable()
// first and skip. Link the CMake target `cephfs_fixture`.
#pragma once

#include "cluster.hpp"

#include <optional>
#include <string>
#include <vector>

class cephfs_cluster {
  public:
    struct config {
        int osds = 1; // the pools' size too
        int clients = 2;
        // Lines of ceph.conf's [client] section: "rados osd op timeout = 4".
        std::vector<std::string> client_settings = {};
    };

    explicit cephfs_cluster(const config& c);
    cephfs_cluster() : cephfs_cluster(config{}) {}
    ~cephfs_cluster();
    cephfs_cluster(const cephfs_cluster&) = delete;
    cephfs_cluster& operator=(const cephfs_cluster&) = delete;

    const std::string& client(int k) const;
    int clients() const { return static_cast<int>(clients_.size()); }
    const std::string& dir() const { return ws_.dir(); }
    // The file OSD id logs to: the bad copies it finds are told there.
    std::string osd_log(int id) const { return ws_ / ("log/osd." + std::to_string(id) + ".log"); }
    const cluster::workspace& workspace() const { return ws_; }

    // The ceph CLI (ceph({"health", "detail"})), and any other ceph tool
    // (rados, ceph-objectstore-tool), in the cluster's namespace.
    kit::result ceph(const std::vector<std::string>& args) const;
    kit::result tool(std::vector<std::string> argv) const;
    // A shell script there, with CEPH_CONF naming the cluster's ceph.conf
    // and the kit's programs first on PATH.
    kit::result shell(const std::string& script) const;

    // Where the first object of a file lives.
    struct placement {
        std::string object;      // "10000000001.00000000"
        std::string pg;          // "2.a"
        std::vector<int> acting; // primary first
    };
    placement locate(const std::string& path) const;
    // An object's data as OSD id keeps it, and new data for it; the OSD
    // must be stopped.
    std::string object_bytes(int id, const placement& p) const;
    void set_object_bytes(int id, const placement& p, const std::string& bytes) const;

    // Ends OSD id (SIGTERM, or SIGKILL for kill_osd); start_osd starts it
    // again and returns once every placement group is active and clean.
    void stop_osd(int id);
    void kill_osd(int id);
    void start_osd(int id);
    // Every placement group active+clean.
    void wait_clean() const;

    // Unmounts client k and mounts it again: empty caches, the kernel's and
    // ceph-fuse's own.
    void remount(int k);

    static std::string unavailable();

  private:
    void bootstrap(const config& c);
    void create_osd(int id);
    void launch_osd(int id);
    void start_client(cluster::fuse_client& c);
    bool osd_up(int id) const;
    kit::result objectstore_tool(int id, const placement& p, const std::string& op, const std::string& file) const;
    void teardown() noexcept;

    cluster::workspace ws_{"cephfs"};
    std::optional<cluster::net_namespace> net_;
    std::string conf_;
    pid_t mon_ = -1;
    pid_t mgr_ = -1;
    pid_t mds_ = -1;
    std::vector<pid_t> osds_;
    std::vector<cluster::fuse_client> clients_;
};
