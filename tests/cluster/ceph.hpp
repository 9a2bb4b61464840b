// A real CephFS for the tests, for the life of one object: one mon, one
// mgr, one or more BlueStore OSDs on files of the workspace, one MDS and
// several ceph-fuse clients, all in one workspace
// (TMPDIR/sweepkit-cephfs.XXXXXX) and one private network namespace, whose
// lo carries the mon at 127.0.0.1:6789. No authentication.
//
//     ceph_cluster ceph({.osds = 2});                      // pools of size 2
//     kit::write_patterned(ceph.client(1) + "/f1", 256);
//     auto object = ceph.object_of(ceph.client(1) + "/f1");  // "10000000000.00000000"
//     auto where = ceph.placement_of(object);               // its PG, primary and replica
//     ceph.change_object(where.replica(), object, 2 * 4096, "abc");
//
// Every pool has 8 PGs and no autoscaling, so that no split moves an
// object while a test follows it; with several OSDs on one host, CRUSH
// places copies on different OSDs rather than hosts. The clients run
// ceph-fuse in the namespace, their mounts in the test's own, each with an
// admin socket of its own ($pid in its name: two clients of one name
// collide otherwise).
//
// Clients are numbered from 1, OSDs from 0 as Ceph numbers them. Needs
// root, /dev/fuse and the Ceph packages: check unavailable() first and
// skip. Link the CMake target `ceph_fixture`.
#pragma once

#include "cluster.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ceph_cluster {
  public:
    struct config {
        int osds = 1; // and the pools' size
        int clients = 2;
        // Lines of the clients' section of ceph.conf: "rados osd op timeout = 5".
        std::vector<std::string> client_settings;
    };

    explicit ceph_cluster(const config& c);
    ceph_cluster() : ceph_cluster(config{}) {}
    ~ceph_cluster();
    ceph_cluster(const ceph_cluster&) = delete;
    ceph_cluster& operator=(const ceph_cluster&) = delete;

    const std::string& client(int k) const;
    int clients() const { return static_cast<int>(clients_.size()); }
    int osds() const { return static_cast<int>(osds_.size()); }
    const std::string& dir() const { return ws_.dir(); }
    const cluster::workspace& workspace() const { return ws_; }
    pid_t osd_pid(int id) const;
    // The file an OSD logs to, where it tells of bad copies it found.
    std::string osd_log(int id) const;

    // The ceph command (ceph, rados ...) in the cluster's namespace, with
    // its configuration; bounded, so that a cluster that cannot answer
    // fails the test.
    kit::result tool(std::vector<std::string> argv) const;
    // A shell command line, as a user of this cluster types it: ceph and
    // rados find it without being told.
    kit::result shell(const std::string& line) const;
    // The tool's run, throwing with its output unless it succeeds.
    std::string must(const std::vector<std::string>& argv) const;

    // The name of the RADOS object holding a file's data from byte
    // index × 4 MiB on: INODE.INDEX in hexadecimal.
    static std::string object_of(const std::string& path, int index = 0);
    struct placement {
        std::string pg; // "2.5"
        std::vector<int> acting;
        int primary() const { return acting.at(0); }
        int replica() const { return acting.at(1); }
    };
    placement placement_of(const std::string& object) const;

    // Changes bytes of an object in the copy of one OSD, behind Ceph: the
    // OSD is stopped (the cluster told not to move its data away meanwhile),
    // the copy rewritten with ceph-objectstore-tool, and the OSD started
    // again; returns once every PG is active and clean again.
    void change_object(int osd, const std::string& object, std::int64_t offset, const std::string& bytes);

    // SIGKILL to an OSD, the fault a test makes; and a start after it,
    // which returns once the OSD is up and every PG active and clean.
    void kill_osd(int id);
    void start_osd(int id);
    void wait_clean() const;
    // The states of a PG, as `ceph pg ls` gives them: "active+clean".
    std::string pg_state(const std::string& pg) const;

    // Unmounts client k and mounts it again, with nothing cached.
    void remount(int k);

    static std::string unavailable();

  private:
    struct osd {
        std::string uuid;
        pid_t pid = -1;
    };

    void write_config(const config& c);
    void start_mon();
    void add_osd();
    int up_from(int id) const;
    void start_client(cluster::fuse_client& fuse);
    void teardown() noexcept;

    cluster::workspace ws_{"cephfs"};
    std::optional<cluster::net_namespace> net_;
    std::string conf_;
    pid_t mon_ = -1;
    pid_t mgr_ = -1;
    pid_t mds_ = -1;
    std::vector<osd> osds_;
    std::vector<cluster::fuse_client> clients_;
};
