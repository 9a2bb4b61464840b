/*
 * Brings up a MooseFS cluster as foreground processes in one workspace and one network namespace,
 * and takes it down again. The constructor writes the configs and then starts the master, the
 * chunkservers and the clients in that order, since each kind needs the one before it. A start
 * returns once logs, mfscli or the mount show the daemon at work. Servers and clients are numbered
 * from 1 and kept at index k - 1, and a pid of -1 marks a daemon that is not running. Questions
 * about chunks are answered by running the mfs tools in the namespace and parsing their text.
 */
#include "moosefs.hpp"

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

const std::string MASTER = "10.77.0.1";

std::string server_address(int k)
{
    return "10.77.0.1" + std::to_string(k);
}

// The daemons run as the mfs user: their directories must be its own, and
// the way to them open to it.
void give_to_mfs(const std::string& path)
{
    kit::must({"chown", "-R", "mfs:mfs", path});
}

// Counts matches that do not overlap. The text looked for must not be empty, or the search would
// never move on.
int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

moosefs_cluster::moosefs_cluster(const config& c)
{
    // A constructor that throws gets no destructor call, so whatever was started by then is taken
    // down here.
    try {
        if (auto why = unavailable(); !why.empty())
            throw std::runtime_error("MooseFS cannot run here: " + why);
        ::chmod(ws_.dir().c_str(), 0755);
        std::vector<std::string> addresses{MASTER};
        for (int k = 1; k <= c.chunkservers; ++k)
            addresses.push_back(server_address(k));
        net_.emplace(ws_, addresses);
        write_configs(c);
        start_master_with({});
        // chunkservers() counts servers_, which write_configs has filled by now.
        for (int k = 1; k <= chunkservers(); ++k)
            start_chunkserver(k);
        for (const auto& options : c.clients)
            add_client(options);
        // Removed files give their space back at once, not after a day.
        if (!clients_.empty()) {
            // Set through one mount, it holds for the file system, not for that client, and files
            // made later take it from their directory. A cluster configured without clients skips
            // this.
            auto r = tool({"mfssettrashtime", "-r", "0", client(1)});
            if (r.status != 0)
                throw std::runtime_error("mfssettrashtime: " + r.out + r.err);
        }
    } catch (...) {
        teardown();
        throw;
    }
}

moosefs_cluster::~moosefs_cluster()
{
    teardown();
}

void moosefs_cluster::write_configs(const config& c)
{
    const std::string etc = ws_ / "etc";
    fs::create_directories(etc);
    fs::create_directories(ws_ / "master");
    // The master does not start without metadata, so it gets the empty one of the package. The
    // copy comes before the change of owner, so that the file belongs to mfs too.
    fs::copy_file("/var/lib/mfs/metadata.mfs.empty", ws_ / "master/metadata.mfs");
    give_to_mfs(ws_ / "master");
    // With maproot=0:0 root on a client stays root in the file system.
    cluster::write_text(etc + "/mfsexports.cfg", "*\t/\trw,alldirs,admin,maproot=0:0\n");
    cluster::write_text(etc + "/mfstopology.cfg", "");
    // The / binds tighter than the +, so a path is joined to the workspace first and then added to
    // the text.
    cluster::write_text(etc + "/mfsmaster.cfg", "DATA_PATH = " + ws_ / "master" +
                                                    "\n"
                                                    "EXPORTS_FILENAME = " +
                                                    etc +
                                                    "/mfsexports.cfg\n"
                                                    "TOPOLOGY_FILENAME = " +
                                                    etc +
                                                    "/mfstopology.cfg\n"
                                                    "MATOML_LISTEN_HOST = " +
                                                    MASTER + "\nMATOCS_LISTEN_HOST = " + MASTER +
                                                    "\nMATOCL_LISTEN_HOST = " + MASTER +
                                                    "\n"
                                                    // Replicate a lost copy at once, not after
                                                    // minutes of grace after a start.
                                                    "REPLICATIONS_DELAY_INIT = 0\n"
                                                    // Replace a bad copy within seconds, not
                                                    // the next five-minute pass over the chunks.
                                                    "CHUNKS_LOOP_MIN_TIME = 1\n"
                                                    "CHUNKS_SOFT_DEL_LIMIT = 1000\n"
                                                    "CHUNKS_HARD_DEL_LIMIT = 2000\n");
    // The loop goes by the config, as servers_ is still empty here.
    for (int k = 1; k <= c.chunkservers; ++k) {
        server s;
        const std::string n = std::to_string(k);
        s.disk = ws_ / ("disks/d" + n);
        s.conf = etc + "/mfschunkserver" + n + ".cfg";
        fs::create_directories(s.disk);
        fs::create_directories(ws_ / ("cs/cs" + n));
        give_to_mfs(ws_ / "disks");
        give_to_mfs(ws_ / "cs");
        // The one directory listed is the one disk(k) returns, so chunk_file has no other place to
        // look.
        cluster::write_text(etc + "/mfshdd" + n + ".cfg", s.disk + "\n");
        // With an address of its own, each chunkserver can listen on the same port, 9422, which
        // chunk_of expects in the output of mfsfileinfo.
        cluster::write_text(s.conf, "DATA_PATH = " + ws_ / ("cs/cs" + n) + "\nHDD_CONF_FILENAME = " + etc +
                                        "/mfshdd" + n +
                                        ".cfg\n"
                                        "HDD_LEAVE_SPACE_DEFAULT = 32MiB\n"
                                        "MASTER_HOST = " +
                                        MASTER + "\nBIND_HOST = " + server_address(k) +
                                        "\nCSSERV_LISTEN_HOST = " + server_address(k) +
                                        "\nCSSERV_LISTEN_PORT = 9422\n");
        servers_.push_back(s);
    }
}

void moosefs_cluster::start_master_with(const std::vector<std::string>& extra)
{
    // With -f the daemon stays in the foreground, so the pid kept is the one to signal later.
    std::vector<std::string> argv{"mfsmaster", "-f", "-c", ws_ / "etc/mfsmaster.cfg"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    master_ = cluster::start(ws_, &*net_, argv, "master");
    // The master counts as ready once it answers mfscli; any other status means not yet.
    cluster::wait_ready([&] { return tool({"mfscli", "-H", MASTER, "-SIN", "-s", "|"}).status == 0; },
                        "mfsmaster", ws_.log("master"), master_);
}

void moosefs_cluster::start_chunkserver(int k)
{
    auto& s = servers_.at(static_cast<std::size_t>(k - 1));
    const std::string name = "chunkserver" + std::to_string(k);
    // The log can hold lines of an earlier run, so both counts are taken before the start and must
    // then rise: after one run with one connection, the second start waits for two.
    const int before = connections(k);
    const int scanned = count_of(cluster::read_text(ws_.log(name)), ": complete (");
    s.pid = cluster::start(ws_, &*net_, {"mfschunkserver", "-f", "-c", s.conf}, name);
    // Until its disk is scanned it offers the master no space, and a write
    // fails with ENOSPC.
    cluster::wait_ready(
        [&] {
            // The log is checked first, and mfscli runs only once both counts have risen.
            return connections(k) > before &&
                   count_of(cluster::read_text(ws_.log(name)), ": complete (") > scanned && offers_space(k);
        },
        name, ws_.log(name), s.pid);
}

void moosefs_cluster::stop_chunkserver(int k)
{
    auto& s = servers_.at(static_cast<std::size_t>(k - 1));
    cluster::stop(s.pid);
    // Forgetting the pid keeps start_master from waiting for this server and teardown from
    // signalling a process that has since been given the same number.
    s.pid = -1;
}

void moosefs_cluster::kill_chunkserver(int k)
{
    auto& s = servers_.at(static_cast<std::size_t>(k - 1));
    cluster::kill_now(s.pid);
    // The disk directory stays, so start_chunkserver brings the same chunks back.
    s.pid = -1;
}

void moosefs_cluster::kill_master()
{
    cluster::kill_now(master_);
    master_ = -1;
}

// The chunkservers reconnect by themselves; each log says when.
void moosefs_cluster::start_master()
{
    // Counted before the master starts, since a chunkserver could reconnect before a later count,
    // and the wait would then never end well. Counts of 1, 1 and 2 are waited on until they pass
    // 1, 1 and 2.
    std::vector<int> before;
    for (int k = 1; k <= chunkservers(); ++k)
        before.push_back(connections(k));
    start_master_with({"-a"});
    for (int k = 1; k <= chunkservers(); ++k)
        if (servers_[static_cast<std::size_t>(k - 1)].pid > 0)
            cluster::wait_ready([&] { return connections(k) > before[static_cast<std::size_t>(k - 1)]; },
                                "chunkserver " + std::to_string(k) + " back on the master",
                                ws_.log("chunkserver" + std::to_string(k)), master_);
}

// mfscli's line for chunkserver k, fields split by '|':
//     chunk servers:|10.77.0.11|9422|1|-|3.0.117|0|maintenance_off|0|USED|TOTAL|...
bool moosefs_cluster::offers_space(int k) const
{
    // The status is not looked at: a failed mfscli prints no line for the server, which reads as
    // no space yet, and the caller asks again.
    std::istringstream lines(tool({"mfscli", "-H", MASTER, "-SCS", "-s", "|"}).out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string f; std::getline(split, f, '|');)
            fields.push_back(f);
        // In the line above, field 1 is the address and field 10 is TOTAL, so at least 11 fields
        // are needed. A total of 0 or - means the disk is not counted yet.
        if (fields.size() > 10 && fields[1] == server_address(k))
            return fields[10] != "0" && fields[10] != "-";
    }
    return false;
}

int moosefs_cluster::connections(int k) const
{
    return count_of(cluster::read_text(ws_.log("chunkserver" + std::to_string(k))), "connected to Master");
}

void moosefs_cluster::start_client(client_mount& m)
{
    // The client's own options come last, so that they override these: mfstimeout=10,mfstimeout=2
    // gives 2 seconds.
    std::string options = "mfsioretries=" + std::to_string(IO_RETRIES) +
                          ",mfstimeout=" + std::to_string(TIMEOUT_SECONDS);
    for (const auto& o : m.options)
        options += "," + o;
    // The last part of the path names the log, c2 for clients/c2, and a remount uses the same
    // name.
    const std::string name = fs::path(m.fuse.path).filename().string();
    m.fuse.pid = cluster::start(ws_, &*net_,
                                {"mfsmount", "-f", "-H", MASTER, "-P", "9421", "-o", options, m.fuse.path}, name);
    // Until the mount is there the path is a plain directory, and a file written to it would land
    // in the workspace.
    cluster::wait_mounted(m.fuse, ws_.log(name));
}

int moosefs_cluster::add_client(const std::vector<std::string>& options)
{
    client_mount m;
    m.fuse.path = ws_ / ("clients/c" + std::to_string(clients_.size() + 1));
    m.options = options;
    fs::create_directories(m.fuse.path);
    // Stored before it is started, for two reasons: teardown then finds it if the start fails, and
    // start_client writes the pid into the stored entry, not into the local copy.
    clients_.push_back(m);
    start_client(clients_.back());
    return clients();
}

void moosefs_cluster::remount(int k)
{
    auto& m = clients_.at(static_cast<std::size_t>(k - 1));
    // The old mfsmount must be gone before a new one takes the same path.
    cluster::unmount(m.fuse);
    start_client(m);
}

// The reference points into clients_, so a later add_client may leave it dangling; copy the string
// to keep it. A k of 0 wraps to a huge index, and at() throws.
const std::string& moosefs_cluster::client(int k) const
{
    return clients_.at(static_cast<std::size_t>(k - 1)).fuse.path;
}

pid_t moosefs_cluster::client_pid(int k) const
{
    return clients_.at(static_cast<std::size_t>(k - 1)).fuse.pid;
}

// servers_ does not grow after the constructor, so this reference lasts as long as the cluster.
const std::string& moosefs_cluster::disk(int k) const
{
    return servers_.at(static_cast<std::size_t>(k - 1)).disk;
}

pid_t moosefs_cluster::chunkserver_pid(int k) const
{
    return servers_.at(static_cast<std::size_t>(k - 1)).pid;
}

kit::result moosefs_cluster::tool(const std::vector<std::string>& argv) const
{
    kit::run_options options;
    // A tool that waits on a killed master would otherwise hold the test. Failures come back in
    // the status, for the caller to check.
    options.timeout = 30s;
    return net_->run(argv, options);
}

// Without -r only the path itself changes. Files made in a directory afterwards take its goal, so
// set it before filling the directory.
void moosefs_cluster::set_goal(const std::string& path, int goal) const
{
    auto r = tool({"mfssetgoal", std::to_string(goal), path});
    if (r.status != 0)
        throw std::runtime_error("mfssetgoal " + std::to_string(goal) + " " + path + ": " + r.out + r.err);
}

// mfsfileinfo's account of a file:
//     chunk 0: 0000000000000001_00000001 / (id:1 ver:1)
//             copy 1: 10.77.0.13:9422 (status:VALID)
moosefs_cluster::chunk moosefs_cluster::chunk_of(const std::string& path) const
{
    auto r = tool({"mfsfileinfo", path});
    if (r.status != 0)
        throw std::runtime_error("mfsfileinfo " + path + ": " + r.out + r.err);
    static const std::regex first("chunk 0: ([0-9A-F]{16}_[0-9A-F]{8})");
    static const std::regex copy("copy [0-9]+: 10\\.77\\.0\\.1([0-9]+):9422 \\(status:([A-Z]+)\\)");
    std::smatch m;
    chunk c;
    // An empty file has no chunk and ends here.
    if (!std::regex_search(r.out, m, first))
        throw std::runtime_error("mfsfileinfo " + path + ": no chunk 0: " + r.out);
    c.id = m[1];
    std::string rest = r.out.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
    // Keeps only the copies of chunk 0. In a file of one chunk the search finds nothing, and
    // substr then keeps the whole rest.
    rest = rest.substr(0, rest.find("chunk 1:"));
    // Copies stay in the order mfsfileinfo lists them, which need not be by number.
    for (std::sregex_iterator it(rest.begin(), rest.end(), copy), end; it != end; ++it) {
        if ((*it)[2] == "VALID")
            c.copies.push_back(std::stoi((*it)[1]));
        else
            ++c.invalid;
    }
    return c;
}

std::string moosefs_cluster::chunk_file(const chunk& c, int k) const
{
    // The id includes the version, as in chunk_0000000000000001_00000001.mfs. After the version
    // changes, an older chunk value no longer finds its file, so call chunk_of again.
    const std::string name = "chunk_" + c.id + ".mfs";
    std::error_code ec;
    // If the disk cannot be opened, ec makes the walk empty, and the throw below reports it.
    for (const auto& sub : fs::directory_iterator(disk(k), ec))
        if (fs::exists(sub.path() / name))
            return (sub.path() / name).string();
    throw std::runtime_error("no " + name + " in " + disk(k));
}

// In the order that leaves nothing waiting on what is gone: the clients
// (each mfsmount waited for: one that exits late unmounts its path, even a
// new client there), the chunkservers, the master (it saves its metadata),
// the namespace; the workspace then ends whatever is left by PID.
void moosefs_cluster::teardown() noexcept
{
    try {
        for (auto& m : clients_)
            cluster::unmount(m.fuse);
        // All are signalled before the first is waited for, so they shut down side by side. The
        // test on the pid matters: kill with -1 would signal every process that root can reach.
        for (auto& s : servers_) {
            if (s.pid > 0)
                ::kill(s.pid, SIGTERM);
        }
        for (auto& s : servers_) {
            cluster::stop(s.pid);
            s.pid = -1;
        }
        cluster::stop(master_);
        master_ = -1;
        net_.reset();
    } catch (...) {
        // What is left, the workspace ends.
    }
    // Outside the try, so that it runs even when a step above has thrown.
    ws_.clean();
}

// Returns the first reason found, or an empty string when the cluster can run.
std::string moosefs_cluster::unavailable()
{
    if (auto why = cluster::fuse_unavailable(); !why.empty())
        return why;
    for (const char* program : {"mfsmaster", "mfschunkserver", "mfsmount", "mfscli", "mfsfileinfo", "nsenter"})
        if (cluster::find_program(program).empty())
            return std::string("no ") + program +
                   " (tools/deps --test installs moosefs-master, moosefs-chunkserver, moosefs-client and "
                   "moosefs-cli)";
    // With an error code exists does not throw, and a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (!fs::exists("/var/lib/mfs/metadata.mfs.empty", ec))
        return "no /var/lib/mfs/metadata.mfs.empty (moosefs-master is not installed whole)";
    return {};
}
