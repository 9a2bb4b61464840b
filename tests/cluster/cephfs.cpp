/*
 * Runs a small Ceph cluster with mounted CephFS clients, and lets a test stop its OSDs or rewrite
 * one stored copy of an object. The constructor makes the namespace, bootstraps the daemons, then
 * mounts the clients; if a step throws, it tears down what was started. Commands go through
 * tool(), which needs net_ and conf_ set first and runs in the namespace the daemons share. The
 * pids kept in osds_ and clients_ are what teardown() works from, so they must follow each start
 * and stop. To change a copy behind Ceph: locate() the object, stop the OSD, read and set its
 * bytes, and start the OSD again.
 */
#include "cephfs.hpp"

#include "system.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kernel makes a new random UUID at each read. Its trailing newline is cut, since the value
// goes into ceph.conf and into command arguments.
std::string new_uuid()
{
    std::string u = cluster::read_text("/proc/sys/kernel/random/uuid");
    return u.substr(0, u.find('\n'));
}

// Text without a newline comes back whole, and empty text stays empty.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// A daemon of the cluster, in the foreground. Every setting is in conf, so
// none is fetched from the monitor: a Ceph 16 daemon that fetches them
// starts its monitor client with the monitor's address and a zero fsid,
// and its first command, when it goes out before the monitor's map is
// handled (an OSD's device class, now and then under load), is refused
// with "wrong fsid" and the daemon exits.
std::vector<std::string> daemon(const std::string& program, const std::string& conf, const std::string& id)
{
    // With -f the program does not fork into the background, so the pid it was started with stays
    // the daemon's and can be signalled later.
    return {program, "--conf=" + conf, "--no-mon-config", "-i", id, "-f"};
}

} // namespace

// A constructor that throws gets no destructor call, hence the explicit teardown before the
// exception goes on.
cephfs_cluster::cephfs_cluster(const config& c)
{
    try {
        if (auto why = unavailable(); !why.empty())
            throw std::runtime_error("CephFS cannot run here: " + why);
        net_.emplace(ws_);
        bootstrap(c);
        for (int k = 1; k <= c.clients; ++k) {
            cluster::fuse_client m;
            m.path = ws_ / ("clients/c" + std::to_string(k));
            fs::create_directories(m.path);
            // The client is stored before it is started, and started through the stored element:
            // its pid then lands in clients_, and teardown finds it even when the mount fails.
            clients_.push_back(m);
            start_client(clients_.back());
        }
    } catch (...) {
        teardown();
        throw;
    }
}

cephfs_cluster::~cephfs_cluster()
{
    teardown();
}

// The order matters: the monitor answers all later commands, the OSDs must exist before the pools
// can become clean, and the file system needs both pools.
void cephfs_cluster::bootstrap(const config& c)
{
    const std::string& s = ws_.dir();
    for (const char* sub : {"run", "mon", "osd", "mgr", "mds"})
        fs::create_directories(ws_ / sub);
    // The same fsid goes into ceph.conf and the monmap; daemons and monitor refuse each other when
    // they differ.
    const std::string fsid = new_uuid();
    const std::string size = std::to_string(c.osds);
    // These lines end the configuration, under [client], so they do not apply to the daemons. A
    // section runs until the next header.
    std::string client_section;
    for (const auto& line : c.client_settings)
        client_section += line + "\n";
    conf_ = ws_ / "ceph.conf";
    // The pool size equals the number of OSDs, so with 2 OSDs each one holds a copy of every
    // object. A min size of 1 lets I/O go on with a single copy left. The block size is in bytes:
    // 3221225472 is 3 GiB for each OSD.
    cluster::write_text(conf_, "[global]\n"
                               "fsid = " +
                                   fsid +
                                   "\n"
                                   "mon host = 127.0.0.1:6789\n"
                                   "public network = 127.0.0.0/8\n"
                                   "auth cluster required = none\n"
                                   "auth service required = none\n"
                                   "auth client required = none\n"
                                   "osd pool default size = " +
                                   size +
                                   "\n"
                                   "osd pool default min size = 1\n"
                                   "mon allow pool size one = true\n"
                                   // Every OSD is on this one host.
                                   "osd crush chooseleaf type = 0\n"
                                   // Objects stay in the placement group a test found them in.
                                   "osd pool default pg autoscale mode = off\n"
                                   "run dir = " +
                                   s +
                                   "/run\n"
                                   // Two clients of one name would share an admin socket.
                                   "admin socket = " +
                                   s +
                                   "/run/$name.$pid.asok\n"
                                   "log file = " +
                                   s +
                                   "/log/$name.log\n"
                                   "mon data = " +
                                   s +
                                   "/mon/$cluster-$id\n"
                                   "osd data = " +
                                   s +
                                   "/osd/$cluster-$id\n"
                                   "mgr data = " +
                                   s +
                                   "/mgr/$cluster-$id\n"
                                   "mds data = " +
                                   s +
                                   "/mds/$cluster-$id\n"
                                   "keyring = " +
                                   s +
                                   "/keyring\n"
                                   "osd objectstore = bluestore\n"
                                   "bluestore block create = true\n"
                                   "bluestore block size = 3221225472\n"
                                   "osd memory target = 939524096\n"
                                   "ms bind ipv6 = false\n"
                                   "ms bind msgr2 = false\n"
                                   "[client]\n" +
                                   client_section);
    const std::string keyring = ws_ / "keyring";
    // Each step uses what earlier ones left: the second adds client.admin to the keyring the first
    // created, and the monitor's mkfs reads that keyring and the monmap.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"},
             {"ceph-authtool", keyring, "--gen-key", "-n", "client.admin", "--cap", "mon", "allow *", "--cap", "osd",
              "allow *", "--cap", "mds", "allow *", "--cap", "mgr", "allow *"},
             {"monmaptool", "--create", "--add", "a", "127.0.0.1:6789", "--fsid", fsid, ws_ / "monmap"},
             {"ceph-mon", "--mkfs", "-i", "a", "--monmap", ws_ / "monmap", "--keyring", keyring}}) {
        auto r = tool(step);
        if (r.status != 0)
            throw std::runtime_error(step[0] + " " + step[1] + ": " + r.out + r.err);
    }
    mon_ = cluster::start(ws_, &*net_, daemon("ceph-mon", conf_, "a"), "mon");
    // The commands that follow need a monitor in quorum, so nothing else starts until one answers.
    cluster::wait_ready([&] { return ceph({"mon", "stat"}).status == 0; }, "ceph-mon", ws_.log("mon"), mon_);
    mgr_ = cluster::start(ws_, &*net_, daemon("ceph-mgr", conf_, "x"), "mgr");
    for (int id = 0; id < c.osds; ++id)
        create_osd(id);
    // The MDS has no file system to serve yet and stays on standby; it turns active only after "fs
    // new" below.
    mds_ = cluster::start(ws_, &*net_, daemon("ceph-mds", conf_, "a"), "mds");
    for (const char* pool : {"cephfs_meta", "cephfs_data"}) {
        auto r = ceph({"osd", "pool", "create", pool, "8"});
        if (r.status != 0)
            throw std::runtime_error(std::string("ceph osd pool create ") + pool + ": " + r.err);
    }
    // The metadata pool comes first, then the data pool; locate() relies on file data being in
    // cephfs_data.
    auto r = ceph({"fs", "new", "cephfs", "cephfs_meta", "cephfs_data"});
    if (r.status != 0)
        throw std::runtime_error("ceph fs new: " + r.err);
    cluster::wait_ready([&] { return ceph({"mds", "stat"}).out.find("up:active") != std::string::npos; },
                        "ceph-mds", ws_.log("mds"), mds_);
    wait_clean();
}

// Registers a UUID with the monitor, formats a store carrying that same UUID, then starts the
// daemon. Call it with ids 0, 1, 2 and so on, in order.
void cephfs_cluster::create_osd(int id)
{
    const std::string uuid = new_uuid();
    // The monitor picks the id and prints it. It must be the expected one, because the id also
    // serves as the index into osds_.
    auto r = ceph({"osd", "new", uuid});
    if (r.status != 0 || first_line(r.out) != std::to_string(id))
        throw std::runtime_error("ceph osd new: " + r.out + r.err);
    // This path must agree with "osd data" in ceph.conf, where $cluster is "ceph": OSD 0 lives in
    // osd/ceph-0.
    fs::create_directories(ws_ / ("osd/ceph-" + std::to_string(id)));
    r = tool({"ceph-osd", "-i", std::to_string(id), "--mkfs", "--osd-uuid", uuid});
    if (r.status != 0)
        throw std::runtime_error("ceph-osd --mkfs: " + r.out + r.err);
    // The slot must exist before launch_osd, which looks it up by id and throws if it is not
    // there.
    osds_.push_back(-1);
    // Until every OSD is in, the pools cannot be clean.
    launch_osd(id);
}

bool cephfs_cluster::osd_up(int id) const
{
    auto dump = ceph({"osd", "dump"}).out;
    // The newline before and the space after make the match exact: "osd.1 up " is found neither in
    // the line of osd.10 nor in that of osd.1 when it is down.
    return dump.find("\nosd." + std::to_string(id) + " up ") != std::string::npos;
}

void cephfs_cluster::launch_osd(int id)
{
    const std::string name = "osd" + std::to_string(id);
    // A reference into osds_, so the new pid is recorded before the wait below, and teardown can
    // end the daemon if that wait throws.
    auto& pid = osds_.at(static_cast<std::size_t>(id));
    pid = cluster::start(ws_, &*net_, daemon("ceph-osd", conf_, std::to_string(id)), name);
    cluster::wait_ready([&] { return osd_up(id); }, "ceph-osd." + std::to_string(id), ws_.log(name), pid);
}

// Meant for a cluster whose other OSDs are running: the pools want a copy on each OSD, so with
// another one down the placement groups stay undersized and the wait cannot succeed.
void cephfs_cluster::start_osd(int id)
{
    launch_osd(id);
    wait_clean();
}

void cephfs_cluster::stop_osd(int id)
{
    auto& pid = osds_.at(static_cast<std::size_t>(id));
    cluster::stop(pid);
    // The system may give an ended pid to another process, which teardown would then signal. The
    // slot itself stays, so other ids keep their index and launch_osd can fill it again.
    pid = -1;
}

void cephfs_cluster::kill_osd(int id)
{
    auto& pid = osds_.at(static_cast<std::size_t>(id));
    cluster::kill_now(pid);
    pid = -1;
}

// `ceph pg stat`: "24 pgs: 24 active+clean; 0 B data, ..."; before the
// pools exist, no pg at all is clean too.
void cephfs_cluster::wait_clean() const
{
    // The semicolon right after the state means that no other state is listed: "24 pgs: 3 peering,
    // 21 active+clean;" does not match, while "24 pgs: 24 active+clean;" does, with equal counts.
    static const std::regex clean("^([0-9]+) pgs: ([0-9]+) active\\+clean;");
    std::string out;
    cluster::wait_ready(
        [&] {
            out = ceph({"pg", "stat"}).out;
            std::smatch m;
            return std::regex_search(out, m, clean) && m[1] == m[2];
        },
        "every placement group active+clean (" + out + ")", ws_.log("mon"), mon_);
}

// The last part of the mount path, such as "c1", names the process and its log. The pid is written
// through the reference, into the caller's entry.
void cephfs_cluster::start_client(cluster::fuse_client& c)
{
    const std::string name = fs::path(c.path).filename().string();
    c.pid = cluster::start(ws_, &*net_, {"ceph-fuse", "--conf=" + conf_, "-f", c.path}, name);
    cluster::wait_mounted(c, ws_.log(name));
}

// ceph-fuse keeps its cache in its own process, so a new process starts without the old data.
// Clients count from 1; a k of 0 wraps to a huge index, and at() throws.
void cephfs_cluster::remount(int k)
{
    auto& c = clients_.at(static_cast<std::size_t>(k - 1));
    cluster::unmount(c);
    start_client(c);
}

const std::string& cephfs_cluster::client(int k) const
{
    return clients_.at(static_cast<std::size_t>(k - 1)).path;
}

// The connect timeout makes the command give up after 10 s without a monitor, well inside the 60 s
// that tool() allows.
kit::result cephfs_cluster::ceph(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{"ceph", "--connect-timeout", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tool(argv);
}

kit::result cephfs_cluster::tool(std::vector<std::string> argv) const
{
    // The option goes right behind the program's name, ahead of any subcommand, so argv must not
    // be empty. It is a copy, and the caller's vector stays as it was.
    argv.insert(argv.begin() + 1, "--conf=" + conf_);
    kit::run_options options;
    options.timeout = 60s;
    return net_->run(argv, options);
}

kit::result cephfs_cluster::shell(const std::string& script) const
{
    kit::run_options options;
    options.timeout = 120s;
    const std::string bin = fs::path(kit::bin("sweepfill")).parent_path().string();
    // After -c the next arguments become $0 and $1, so the configuration's path and the kit's
    // directory reach the shell without being quoted into the script. With -e the script ends at
    // the first command that fails.
    return net_->run({"sh", "-ec", "export CEPH_CONF=\"$0\" PATH=\"$1:$PATH\"\n" + script, conf_, bin}, options);
}

// `ceph osd map POOL OBJECT`:
//     osdmap e12 pool 'cephfs_data' (2) object '1000000....00000000' -> pg 2.acae7fea (2.2)
//     -> up ([0,1], p0) acting ([0,1], p0)
cephfs_cluster::placement cephfs_cluster::locate(const std::string& path) const
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(path + ": " + std::strerror(errno));
    std::ostringstream name;
    // CephFS names a file's objects by inode and index in hexadecimal; this is index 0, the file's
    // first object. Inode 1099511627776 gives "10000000000.00000000".
    name << std::hex << st.st_ino << ".00000000";
    placement p;
    p.object = name.str();
    auto r = ceph({"osd", "map", "cephfs_data", p.object});
    // In the sample above, "(2)" has no dot and is passed over, "(2.2)" gives the placement group,
    // and "0,1" after "acting" becomes {0, 1}, in Ceph's order.
    static const std::regex map("\\(([0-9]+\\.[0-9a-f]+)\\) -> up .* acting \\(\\[([0-9,]+)\\]");
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, map))
        throw std::runtime_error("ceph osd map " + p.object + ": " + r.out + r.err);
    p.pg = m[1];
    std::istringstream ids(m[2]);
    for (std::string id; std::getline(ids, id, ',');)
        p.acting.push_back(std::stoi(id));
    return p;
}

// ceph-objectstore-tool on OSD id's store, for the object as the store
// lists it (its full name, in JSON), with op and file.
kit::result cephfs_cluster::objectstore_tool(int id, const placement& p, const std::string& op,
                                             const std::string& file) const
{
    const std::string data = ws_ / ("osd/ceph-" + std::to_string(id));
    auto listing = tool({"ceph-objectstore-tool", "--data-path", data, "--op", "list", p.object});
    // An empty listing means this OSD's store holds no such object, even if the tool itself
    // succeeded.
    if (listing.status != 0 || listing.out.empty())
        throw std::runtime_error("ceph-objectstore-tool --op list " + p.object + ": " + listing.err);
    return tool({"ceph-objectstore-tool", "--data-path", data, first_line(listing.out), op, file});
}

std::string cephfs_cluster::object_bytes(int id, const placement& p) const
{
    const std::string file = ws_ / "object.bin";
    // Both directions use this one file; removing it keeps bytes of an earlier call from being
    // taken for this object's.
    fs::remove(file);
    auto r = objectstore_tool(id, p, "get-bytes", file);
    if (r.status != 0)
        throw std::runtime_error("ceph-objectstore-tool get-bytes: " + r.err);
    return kit::read_file(file);
}

// The bytes given become the whole content of the copy, so to change a few, take all of them from
// object_bytes, edit them and pass everything back.
void cephfs_cluster::set_object_bytes(int id, const placement& p, const std::string& bytes) const
{
    const std::string file = ws_ / "object.bin";
    kit::write_file(file, bytes);
    auto r = objectstore_tool(id, p, "set-bytes", file);
    if (r.status != 0)
        throw std::runtime_error("ceph-objectstore-tool set-bytes: " + r.err);
}

// Clients first (each ceph-fuse waited for), then every daemon at once, the
// namespace last; the workspace then ends whatever is left by PID.
void cephfs_cluster::teardown() noexcept
{
    try {
        // A ceph-fuse that unmounts still has to write back and talk to the MDS and the OSDs, so
        // the daemons must be running at this point.
        for (auto& c : clients_)
            cluster::unmount(c);
        std::vector<pid_t> daemons{mds_};
        daemons.insert(daemons.end(), osds_.begin(), osds_.end());
        daemons.push_back(mgr_);
        daemons.push_back(mon_);
        for (pid_t pid : daemons)
            if (pid > 0)
                ::kill(pid, SIGTERM);
        for (pid_t pid : daemons)
            cluster::stop(pid);
        mds_ = mgr_ = mon_ = -1;
        osds_.clear();
        net_.reset();
    } catch (...) {
        // What is left, the workspace ends.
    }
    ws_.clean();
}

// Gives the first reason found, or an empty string when the cluster can run. It is static, so a
// test can ask before it builds a cluster.
std::string cephfs_cluster::unavailable()
{
    if (auto why = cluster::fuse_unavailable(); !why.empty())
        return why;
    for (const char* program : {"ceph", "ceph-mon", "ceph-mgr", "ceph-osd", "ceph-mds", "ceph-fuse", "ceph-authtool",
                                "monmaptool", "ceph-objectstore-tool", "rados", "nsenter"})
        if (cluster::find_program(program).empty())
            return std::string("no ") + program + " (tools/deps --test installs ceph and ceph-fuse)";
    return {};
}
