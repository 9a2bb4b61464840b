// The cluster engines of the README, for real, on one machine: "nodes" that
// GNU parallel and pdsh reach through a stand-in for ssh, and a Slurm
// cluster of several slurmd daemons, each node in namespaces of its own in
// which its hostname is the node's and the shared file system is the node's
// own directory (or its own client mount of a networked one).
//
//     kit::temp_dir dir;
//     node_set nodes(dir.path(), {"node01", "node02", "node03"});
//     // ssh node02 'hostname; ls SHARED' runs here: prints node02, lists
//     // node02's own directory (nodes.dir_of(1))
//     slurm_cluster slurm(dir / "slurm", nodes);   // srun -N 3 ... runs there too
//
// Everything they start or write lives under the test's directory; the
// daemons are ended by their PIDs when the objects go.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// The nodes and what each sees: `shared` is the path at which every node
// finds the shared file system, dir_of(i) what node i finds there.
class node_set {
  public:
    // Makes root/nodes/NAME for every node (a link to the client mount given
    // for it, if any), root/shared, root/home, root/tmp, and in root/bin the
    // stand-in for ssh and as-node, which runs a command as a node: in UTS
    // and mount namespaces of its own (own-mounts, namespace.hpp), with the
    // node's hostname and the node's directory at the shared path.
    node_set(const std::string& root, const std::vector<std::string>& names,
             const std::vector<std::string>& client_mounts = {});

    const std::vector<std::string>& names() const { return names_; }
    // The path every node sees the shared file system at.
    const std::string& shared() const { return shared_; }
    // Node i's own view of it, from outside the node.
    const std::string& dir_of(std::size_t i) const { return dirs_[i]; }
    // What the README's commands run with: the stand-in for ssh and the
    // kit's programs first on PATH, a HOME and TMPDIR of their own.
    std::vector<std::string> environment() const;
    const std::string& bin() const { return bin_; }

  private:
    std::vector<std::string> names_;
    std::vector<std::string> dirs_;
    std::string shared_;
    std::string bin_;
    std::string home_;
    std::string tmp_;
};

// A process started in the background, its output in a log file; ended by
// its PID (SIGTERM, then SIGKILL if it has not gone within some seconds).
class daemon_process {
  public:
    daemon_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   const std::string& log);
    ~daemon_process();
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it is still running (false once it has exited, reaped).
    bool running();
    void stop();

  private:
    pid_t pid_ = -1;
};

// munged, slurmctld and one slurmd per node, all on loopback ports free at
// the time, with all their state under dir. Returns once every node is idle.
class slurm_cluster {
  public:
    slurm_cluster(const std::string& dir, const node_set& nodes);
    ~slurm_cluster();
    slurm_cluster(const slurm_cluster&) = delete;
    slurm_cluster& operator=(const slurm_cluster&) = delete;

    // SLURM_CONF=..., for the environment of srun.
    std::string conf_variable() const { return "SLURM_CONF=" + conf_; }
    // The PIDs of the daemons, for the check that none is left.
    std::vector<pid_t> pids() const;

    // Why Slurm cannot run here; empty when it can.
    static std::string unavailable();

  private:
    std::string conf_;
    std::vector<std::unique_ptr<daemon_process>> daemons_; // munged, slurmctld, then the slurmds
};
