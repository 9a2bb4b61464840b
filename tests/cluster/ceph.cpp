/*
 * Runs a small CephFS cluster for tests: one mon, one mgr, one MDS, a chosen number of OSDs and
 * ceph-fuse mounts, with the daemons started through net_ and their files kept under the workspace
 * ws_. The constructor brings them up in dependency order and waits for readiness at the steps
 * later ones rely on, so a test starts with a clean cluster and mounted clients. From there a test
 * can follow a file to its object, PG and OSDs, kill or restart an OSD, change one copy's bytes on
 * disk, or remount a client. The pids in mon_, mgr_, mds_, osds_ and clients_ are the shared
 * state: teardown works from them, and -1 marks a daemon that is no longer running.
 */
#include "ceph.hpp"

#include "system.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes into both the config and the monmap, which must agree on where the mon listens.
const std::string MON = "127.0.0.1:6789";

// Drops the newline that command output ends in, so an id can be compared and an fsid pasted into
// a line. With no newline, find gives npos and the whole text comes back.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

} // namespace

// A constructor that throws never gets its destructor run, so the catch has to call teardown
// itself or the daemons started so far would be left behind.
ceph_cluster::ceph_cluster(const config& c)
{
    try {
        if (auto why = unavailable(); !why.empty())
            throw std::runtime_error("CephFS cannot run here: " + why);
        ::chmod(ws_.dir().c_str(), 0755);
        net_.emplace(ws_);
        write_config(c);
        start_mon();
        mgr_ = cluster::start(ws_, &*net_, {"ceph-mgr", "-c", conf_, "-i", "x", "-f"}, "mgr");
        for (int k = 0; k < c.osds; ++k)
            add_osd();
        // The MDS is started before any filesystem exists and stays a standby until "fs new" below
        // gives it one. That is why the wait for up:active comes after that command and not here.
        mds_ = cluster::start(ws_, &*net_, {"ceph-mds", "-c", conf_, "-i", "a", "-f"}, "mds");
        must({"ceph", "osd", "pool", "create", "cephfs_meta", "8"});
        must({"ceph", "osd", "pool", "create", "cephfs_data", "8"});
        must({"ceph", "fs", "new", "cephfs", "cephfs_meta", "cephfs_data"});
        cluster::wait_ready([&] { return tool({"ceph", "mds", "stat"}).out.find("up:active") != std::string::npos; },
                            "ceph-mds", ws_.log("mds"), mds_);
        wait_clean();
        for (int k = 1; k <= c.clients; ++k) {
            cluster::fuse_client fuse;
            fuse.path = ws_ / ("clients/c" + std::to_string(k));
            fs::create_directories(fuse.path);
            clients_.push_back(fuse);
            // The client is stored before it is started, and started through the stored element,
            // so its pid lands in clients_ and teardown can unmount it even if the mount wait
            // throws.
            start_client(clients_.back());
        }
    } catch (...) {
        teardown();
        throw;
    }
}

ceph_cluster::~ceph_cluster()
{
    teardown();
}

// Writes the config, the keyring and the monmap, then makes the mon's store from them. It uses
// kit::must and not the member must, since no mon is there yet to answer.
void ceph_cluster::write_config(const config& c)
{
    const std::string s = ws_.dir();
    for (const char* sub : {"run", "mon", "osd", "mgr", "mds"})
        fs::create_directories(s + "/" + sub);
    // The pool size equals the number of OSDs, so each OSD holds a copy of every PG: with 3 OSDs,
    // 3 copies. The minimum of 1 keeps I/O going while a single copy is left, and a cluster of one
    // OSD needs the permission for size one.
    const std::string size = std::to_string(c.osds);
    std::string client_section;
    for (const auto& line : c.client_settings)
        client_section += line + "\n";
    conf_ = s + "/ceph.conf";
    const std::string fsid = first_line(kit::must({"uuidgen"}).out);
    // The client settings are added last because they must fall under [client]. The block size is
    // 3 GiB and the memory target 896 MiB, both in bytes.
    cluster::write_text(conf_, "[global]\n"
                               "fsid = " + fsid + "\n"
                               "mon host = " + MON + "\n"
                               "public network = 127.0.0.0/8\n"
                               "auth cluster required = none\n"
                               "auth service required = none\n"
                               "auth client required = none\n"
                               "osd pool default size = " + size + "\n"
                               "osd pool default min size = 1\n"
                               "mon allow pool size one = true\n"
                               // All OSDs are on one host: copies go to different OSDs.
                               "osd crush chooseleaf type = 0\n"
                               // A PG split would move the objects a test follows.
                               "osd pool default pg autoscale mode = off\n"
                               "run dir = " + s + "/run\n"
                               // Two ceph-fuse clients of one name collide on one socket.
                               "admin socket = " + s + "/run/$name.$pid.asok\n"
                               "log file = " + s + "/log/$name.log\n"
                               "mon data = " + s + "/mon/$cluster-$id\n"
                               "osd data = " + s + "/osd/$cluster-$id\n"
                               "mgr data = " + s + "/mgr/$cluster-$id\n"
                               "mds data = " + s + "/mds/$cluster-$id\n"
                               "keyring = " + s + "/keyring\n"
                               "osd objectstore = bluestore\n"
                               "bluestore block create = true\n"
                               "bluestore block size = 3221225472\n"
                               "osd memory target = 939524096\n"
                               "ms bind ipv6 = false\n"
                               "ms bind msgr2 = false\n"
                               "[client]\n" +
                               client_section);
    const std::string keyring = s + "/keyring";
    kit::must({"ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"});
    // The first call creates the keyring with the mon's key; this one adds the admin key to the
    // same file, which the config names as the keyring.
    kit::must({"ceph-authtool", keyring, "--gen-key", "-n", "client.admin", "--cap", "mon", "allow *", "--cap", "osd",
               "allow *", "--cap", "mds", "allow *", "--cap", "mgr", "allow *"});
    // The fsid must be the one in the config, as both describe the same cluster.
    kit::must({"monmaptool", "--create", "--add", "a", MON, "--fsid", fsid, s + "/monmap"});
    kit::must({"ceph-mon", "-c", conf_, "--mkfs", "-i", "a", "--monmap", s + "/monmap", "--keyring", keyring});
}

void ceph_cluster::start_mon()
{
    mon_ = cluster::start(ws_, &*net_, {"ceph-mon", "-c", conf_, "-i", "a", "-f"}, "mon");
    // The short connect timeout makes a poll fail after about 2 seconds while the mon is not
    // answering, so that the next one can follow soon.
    cluster::wait_ready([&] { return tool({"ceph", "--connect-timeout", "2", "mon", "stat"}).status == 0; },
                        "ceph-mon", ws_.log("mon"), mon_);
}

// `ceph-osd --mkfs` asks the mon for the map: it runs in the namespace too.
void ceph_cluster::add_osd()
{
    osd o;
    o.uuid = first_line(kit::must({"uuidgen"}).out);
    const std::string id = first_line(must({"ceph", "osd", "new", o.uuid}));
    // The id is also the index into osds_ everywhere else, so a gap or a reused id would make
    // later calls act on the wrong daemon.
    if (id != std::to_string(osds_.size()))
        throw std::runtime_error("ceph osd new gave id " + id + ", not " + std::to_string(osds_.size()));
    fs::create_directories(ws_ / ("osd/ceph-" + id));
    kit::run_options options;
    options.timeout = 120s;
    auto r = net_->run({"ceph-osd", "-c", conf_, "-i", id, "--mkfs", "--osd-uuid", o.uuid}, options);
    if (r.status != 0)
        throw std::runtime_error("ceph-osd --mkfs: " + r.out + r.err);
    // Stored before the start, so teardown knows of the daemon if the wait in start_osd throws.
    osds_.push_back(o);
    start_osd(static_cast<int>(osds_.size()) - 1);
}

// `ceph osd dump`: "osd.0 up   in  weight 1 up_from 9 up_thru 10 ..." An
// OSD killed is still up in the map a while: up again means up from a later
// epoch than before this start.
int ceph_cluster::up_from(int id) const
{
    std::regex line("osd\\." + std::to_string(id) + " up +in .* up_from ([0-9]+)");
    std::string dump = tool({"ceph", "osd", "dump"}).out;
    std::smatch m;
    // An OSD that is down, or not in the dump, gives 0, which is below the epoch of any later
    // start.
    return std::regex_search(dump, m, line) ? std::stoi(m[1]) : 0;
}

void ceph_cluster::start_osd(int id)
{
    auto& o = osds_.at(static_cast<std::size_t>(id));
    const std::string name = "osd" + std::to_string(id);
    // Must be read before the daemon starts. If a killed OSD is still listed with up_from 9, only
    // a larger epoch, say 14, ends the wait; the stale 9 does not.
    const int before = up_from(id);
    o.pid = cluster::start(ws_, &*net_, {"ceph-osd", "-c", conf_, "-i", std::to_string(id), "-f"}, name);
    cluster::wait_ready([&] { return up_from(id) > before; }, "ceph-osd " + std::to_string(id), ws_.log(name),
                        o.pid);
}

void ceph_cluster::kill_osd(int id)
{
    auto& o = osds_.at(static_cast<std::size_t>(id));
    cluster::kill_now(o.pid);
    o.pid = -1;
}

// The daemon's own log, named by "log file" in the config with $name as osd.N. It is separate from
// the log start_osd passes to its wait, which goes by the name osdN.
std::string ceph_cluster::osd_log(int id) const
{
    return ws_ / ("log/osd." + std::to_string(id) + ".log");
}

pid_t ceph_cluster::osd_pid(int id) const
{
    return osds_.at(static_cast<std::size_t>(id)).pid;
}

// `ceph pg stat`: "17 pgs: 17 active+clean; 3.1 KiB data, ..."
void ceph_cluster::wait_clean() const
{
    // The semicolon right after the state means that no other state is listed. "17 pgs: 16
    // active+clean, 1 peering;" does not match, and the two counts must still be equal when it
    // does.
    static const std::regex counts("^([0-9]+) pgs: ([0-9]+) active\\+clean;");
    cluster::wait_ready(
        [&] {
            std::smatch m;
            std::string stat = tool({"ceph", "pg", "stat"}).out;
            return std::regex_search(stat, m, counts) && m[1] == m[2];
        },
        "every PG active and clean", ws_.log("mon"), mon_, 120s);
}

std::string ceph_cluster::pg_state(const std::string& pg) const
{
    // `ceph pg ls` lists PG, objects, ... and STATE in one row per PG.
    std::string ls = must({"ceph", "pg", "ls"});
    for (const auto& line : kit::split_lines(ls)) {
        // The trailing space keeps 2.1 from matching the row of 2.1a.
        if (!line.starts_with(pg + " "))
            continue;
        // Matches a whole column made of these words joined by plus signs, such as
        // active+clean+scrubbing+deep. A state with a word not listed here is not found, and the
        // call ends in the throw below.
        static const std::regex state(" ((active|peering|down|stale|inactive|undersized|degraded|clean|"
                                      "scrubbing|deep|inconsistent|repair|recovering|remapped|[+])+) ");
        std::smatch m;
        if (std::regex_search(line, m, state))
            return m[1];
    }
    throw std::runtime_error("ceph pg ls: no PG " + pg + ":\n" + ls);
}

// CephFS names a file's data objects by inode in hex, a dot and the object's index in eight hex
// digits. Inode 1099511627776 with index 1 gives 10000000000.00000001. The path must be on a mount
// of this cluster for the inode to mean anything.
std::string ceph_cluster::object_of(const std::string& path, int index)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(path + ": stat: " + std::strerror(errno));
    char name[64];
    std::snprintf(name, sizeof name, "%llx.%08x", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned>(index));
    return name;
}

// `ceph osd map`: "... -> pg 2.acae7fea (2.2) -> up ([0,1], p0) acting ([0,1], p0)"
ceph_cluster::placement ceph_cluster::placement_of(const std::string& object) const
{
    std::string out = must({"ceph", "osd", "map", "cephfs_data", object});
    // From the sample line this takes the PG 2.2, the acting list "0,1" and the primary 0. The up
    // set is skipped, since the acting set is the one serving the PG.
    static const std::regex where("\\(([0-9]+\\.[0-9a-f]+)\\) -> up .* acting \\(\\[([0-9,]+)\\], p([0-9]+)\\)");
    std::smatch m;
    if (!std::regex_search(out, m, where))
        throw std::runtime_error("ceph osd map " + object + ": " + out);
    placement p;
    p.pg = m[1];
    std::string acting = m[2];
    // For "0,1" the first pass reads 0 and moves to index 2; the second finds no comma, reads 1 to
    // the end and sets the index to the size, which ends the loop.
    for (std::size_t at = 0; at < acting.size();) {
        std::size_t comma = acting.find(',', at);
        p.acting.push_back(std::stoi(acting.substr(at, comma - at)));
        at = comma == std::string::npos ? acting.size() : comma + 1;
    }
    // Callers can take acting[0] as the primary.
    if (p.acting.empty() || p.acting[0] != std::stoi(m[3]))
        throw std::runtime_error("ceph osd map " + object + ": primary not first: " + out);
    return p;
}

// Overwrites bytes in one OSD's copy of an object, behind the cluster's back, so that the copies
// differ. The store can only be opened by the tool while its OSD is stopped, hence the stop, edit
// and restart.
void ceph_cluster::change_object(int id, const std::string& object, std::int64_t offset, const std::string& bytes)
{
    // Keeps the stopped OSD from being marked out, which would move its PGs elsewhere. The flag is
    // lifted only once the OSD is back and the PGs are clean.
    must({"ceph", "osd", "set", "noout"});
    auto& o = osds_.at(static_cast<std::size_t>(id));
    if (!cluster::stop(o.pid, 30s))
        throw std::runtime_error("ceph-osd " + std::to_string(id) + " did not stop on SIGTERM");
    o.pid = -1;
    const std::string data = ws_ / ("osd/ceph-" + std::to_string(id));
    const std::string copy = ws_ / "object.bin";
    kit::run_options options;
    options.timeout = 60s;
    // Without --no-mon-config it waits for a mon it does not need.
    std::vector<std::string> store{cluster::find_program("ceph-objectstore-tool"), "--no-mon-config", "--data-path",
                                   data, object};
    // get-bytes makes its file, and will not overwrite one.
    fs::remove(copy);
    auto get = store;
    get.insert(get.end(), {"get-bytes", copy});
    auto r = kit::run(get, options);
    if (r.status != 0)
        throw std::runtime_error("ceph-objectstore-tool get-bytes " + object + ": " + r.out + r.err);
    std::string content = kit::read_file(copy);
    // The change must lie within the object, so its size stays as it was: offset 4 with 3 bytes
    // needs at least 7.
    if (offset + static_cast<std::int64_t>(bytes.size()) > static_cast<std::int64_t>(content.size()))
        throw std::runtime_error(object + " on osd " + std::to_string(id) + " holds only " +
                                 std::to_string(content.size()) + " bytes");
    content.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    kit::write_file(copy, content);
    auto set = store;
    set.insert(set.end(), {"set-bytes", copy});
    r = kit::run(set, options);
    if (r.status != 0)
        throw std::runtime_error("ceph-objectstore-tool set-bytes " + object + ": " + r.out + r.err);
    fs::remove(copy);
    start_osd(id);
    wait_clean();
    must({"ceph", "osd", "unset", "noout"});
}

void ceph_cluster::start_client(cluster::fuse_client& fuse)
{
    // The last part of the mount path, such as c1, names the process and its log.
    const std::string name = fs::path(fuse.path).filename().string();
    fuse.pid = cluster::start(ws_, &*net_, {"ceph-fuse", "-c", conf_, "-f", fuse.path}, name);
    cluster::wait_mounted(fuse, ws_.log(name));
}

// Clients count from 1, as in their directory names, so client 1 is element 0. The new ceph-fuse
// process starts without the old one's cache.
void ceph_cluster::remount(int k)
{
    auto& fuse = clients_.at(static_cast<std::size_t>(k - 1));
    cluster::unmount(fuse);
    start_client(fuse);
}

const std::string& ceph_cluster::client(int k) const
{
    return clients_.at(static_cast<std::size_t>(k - 1)).path;
}

kit::result ceph_cluster::tool(std::vector<std::string> argv) const
{
    // The config option goes right after the program name, ahead of the subcommand, so argv must
    // hold at least that name. A failing status is returned and not thrown, which the polling
    // loops depend on.
    argv.insert(argv.begin() + 1, {"-c", conf_});
    kit::run_options options;
    options.timeout = 30s;
    return net_->run(argv, options);
}

kit::result ceph_cluster::shell(const std::string& line) const
{
    kit::run_options options;
    options.timeout = 60s;
    // A line may run several ceph commands, so the config is passed in the environment, where each
    // of them finds it.
    return net_->run({"env", "CEPH_CONF=" + conf_, "sh", "-c", line}, options);
}

std::string ceph_cluster::must(const std::vector<std::string>& argv) const
{
    auto r = tool(argv);
    if (r.status != 0) {
        std::string command;
        for (const auto& a : argv)
            command += a + " ";
        throw std::runtime_error(command + "failed (" + std::to_string(r.status) + "): " + r.out + r.err);
    }
    return r.out;
}

// The clients first (each ceph-fuse waited for), then the MDS, the OSDs,
// the mgr and the mon; the workspace ends whatever is left by PID.
void ceph_cluster::teardown() noexcept
{
    try {
        for (auto& fuse : clients_)
            cluster::unmount(fuse);
        // The pid check matters: kill with -1 would signal every process the caller may signal.
        // All these daemons are signalled before any is waited for, so they shut down side by
        // side, while the mon stays up for them until the end.
        for (pid_t pid : {mds_, mgr_})
            if (pid > 0)
                ::kill(pid, SIGTERM);
        for (auto& o : osds_)
            if (o.pid > 0)
                ::kill(o.pid, SIGTERM);
        for (auto& o : osds_) {
            cluster::stop(o.pid);
            o.pid = -1;
        }
        cluster::stop(mds_);
        cluster::stop(mgr_);
        cluster::stop(mon_);
        mds_ = mgr_ = mon_ = -1;
        // Only after the daemons that run in it have been stopped.
        net_.reset();
    } catch (...) {
        // What is left, the workspace ends.
    }
    ws_.clean();
}

// Gives the reason the cluster cannot run, or an empty string if it can. The constructor asks
// before it creates anything.
std::string ceph_cluster::unavailable()
{
    if (auto why = kit::missing_root(); !why.empty())
        return why;
    // Opening the device for reading and writing shows that it can be used, where a check for its
    // existence would not.
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "no usable /dev/fuse: " + std::string(std::strerror(errno));
    ::close(fd);
    for (const char* program : {"ceph", "ceph-mon", "ceph-mgr", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph-authtool",
                                "monmaptool", "ceph-objectstore-tool", "uuidgen", "nsenter"})
        if (cluster::find_program(program).empty())
            return std::string("no ") + program + " (tools/deps --test installs ceph and ceph-fuse)";
    return {};
}
