// cluster-up moosefs|cephfs: the tests' MooseFS or CephFS fixture, brought
// up from a shell for a benchmark (bench/slow). Once every daemon is ready it
// prints the mount points of two clients, one a line: the first to write a
// set through, the second to read it back through (a CephFS client that
// wrote a file reads it back from its own cache). It holds the cluster
// until its standard input ends, as it does when the shell that started it
// closes its end or dies, and then takes everything down by PID, as a test
// does. HUP, INT and TERM are ignored, so that the cluster is never left
// half up: closing standard input is the way to end it. Status 77, with the
// reason, when the machine lacks what the fixture needs.
#include "cephfs.hpp"
#include "moosefs.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr int UNAVAILABLE = 77;

template <class Cluster>
int hold(const std::string& why_not)
{
    if (!why_not.empty()) {
        std::fprintf(stderr, "cluster-up: %s\n", why_not.c_str());
        return UNAVAILABLE;
    }
    std::optional<Cluster> cluster;
    try {
        cluster.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cluster-up: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n%s\n", cluster->client(1).c_str(), cluster->client(2).c_str());
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        std::signal(sig, SIG_IGN);
    const std::string kind = argc == 2 ? argv[1] : "";
    if (kind == "moosefs")
        return hold<moosefs_cluster>(moosefs_cluster::unavailable());
    if (kind == "cephfs")
        return hold<cephfs_cluster>(cephfs_cluster::unavailable());
    std::fprintf(stderr, "usage: cluster-up moosefs|cephfs\n");
    return 1;
}
