// The kit on a real GlusterFS volume, several clients at once: the fixture
// itself, the damage cycle across clients and the caches that hide it, and
// faults that GlusterFS itself makes.
#include "gluster.hpp"
#include "kit.hpp"
#include "markdown.hpp"
#include "program.hpp"
#include "runs.hpp"
#include "system.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/xattr.h>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Running, or stopped: anything but gone or a zombie waiting for its parent.
bool alive(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("State:"))
            return line.find("Z (zombie)") == std::string::npos;
    return false;
}

#define SKIP_UNLESS_GLUSTER()                                                                                \
    do {                                                                                                     \
        if (auto why = gluster_volume::unavailable(); !why.empty())                                          \
            GTEST_SKIP() << why;                                                                             \
    } while (0)

struct layout_case {
    const char* name;
    gluster_volume::layout kind;
    int bricks;
};

// Test names and failures name the layout rather than dump its bytes.
void PrintTo(const layout_case& c, std::ostream* os)
{
    *os << c.name;
}

class gluster_fixture : public testing::TestWithParam<layout_case> {};

// Every client sees what another wrote, every brick holds its share, and
// once the object is gone nothing of it is left: no mount, no process, no
// file.
TEST_P(gluster_fixture, serves_every_client_and_leaves_nothing_behind)
{
    SKIP_UNLESS_GLUSTER();
    const auto& c = GetParam();
    auto start = clock_type::now();
    std::optional<gluster_volume> volume(std::in_place, c.kind);
    double up = seconds_since(start);
    const std::string dir = volume->dir();
    ASSERT_EQ(volume->bricks(), c.bricks);
    ASSERT_EQ(volume->clients(), 3);

    for (int i = 0; i < 10; ++i)
        kit::write_patterned(volume->client(1) + "/f" + std::to_string(i), 2);
    for (int k = 2; k <= 3; ++k) {
        auto r = kit::run_kit("sweepverify", {volume->client(k) + "/f"});
        EXPECT_EQ(r.out + r.err, "") << "client " << k;
        EXPECT_EQ(r.status, status::OK) << "client " << k;
    }
    int copies = 0;
    for (int b = 1; b <= volume->bricks(); ++b) {
        int here = 0;
        for (int i = 0; i < 10; ++i) {
            std::error_code ec;
            here += fs::file_size(volume->brick(b) + "/f" + std::to_string(i), ec) == 2 * 4096;
        }
        EXPECT_GT(here, 0) << "brick " << b;
        copies += here;
    }
    EXPECT_EQ(copies, c.kind == gluster_volume::layout::replica3 ? 30 : 10);

    std::vector<pid_t> pids = volume->recorded_pids();
    pids.push_back(volume->glusterd_pid());
    for (int k = 1; k <= volume->clients(); ++k)
        pids.push_back(volume->client_pid(k));
    for (pid_t pid : pids)
        EXPECT_TRUE(alive(pid)) << pid;

    start = clock_type::now();
    volume.reset();
    std::printf("gluster %s volume: up in %.2f s, down in %.2f s\n", c.name, up, seconds_since(start));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(kit::mounts_under(dir), std::vector<std::string>{});
    for (pid_t pid : pids)
        EXPECT_FALSE(alive(pid)) << pid;
}

const layout_case LAYOUTS[] = {
    {"distribute", gluster_volume::layout::distribute, 2},
    {"replica3", gluster_volume::layout::replica3, 3},
};
INSTANTIATE_TEST_SUITE_P(layouts, gluster_fixture, testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return std::string(info.param.name); });

// The set of the cycle, as client k names it.
std::string set_of(const gluster_volume& volume, int k)
{
    return volume.client(k) + "/set/f";
}

// Client k reads the whole set, finding nothing wrong in it: its caches now
// hold the data as it is.
void read_clean(const gluster_volume& volume, int k)
{
    auto r = kit::run_kit("sweepverify", {set_of(volume, k)});
    ASSERT_EQ(r.status, status::OK) << "client " << k << ": " << r.err;
}

// How many of the set's damaged blocks `block` client k reports.
int reported(const gluster_volume& volume, int k, int block)
{
    auto r = kit::run_kit("sweepverify", {set_of(volume, k)});
    EXPECT_EQ(r.status, status::OK) << "client " << k << ": " << r.err;
    EXPECT_EQ(r.out, "") << "client " << k;
    const std::string line = kit::bad_block_line(block);
    int n = 0;
    for (auto at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + line.size()))
        ++n;
    return n;
}

void damage(const gluster_volume& volume, int block)
{
    auto r = kit::run_kit("sweepdamage", {set_of(volume, 2), std::to_string(block)});
    ASSERT_EQ(r.status, status::OK) << r.err;
}

// sweepdrop on client k. Right after another client changed the set, the
// glusterfs client is itself invalidating the pages it now knows are old,
// and those it holds for that at the moment of a drop stay a moment longer;
// sweepdrop drops them again and must end with none cached.
void drop(const gluster_volume& volume, int k)
{
    auto r = kit::run_kit("sweepdrop", {set_of(volume, k)});
    EXPECT_EQ(r.err, "") << "client " << k;
    EXPECT_EQ(r.status, status::OK) << "client " << k;
}

// The damage cycle with its three steps on three clients: client 1 fills
// the set, client 2 damages it, client 3 verifies it. Client 3 read the set
// before the damage, so that what it caches is the old data; what it then
// reports is printed, and every cure must make it report all 1000 damaged
// blocks. Each round damages another block of the same set.
//
// Client 3 keeps the old data in two places. The kernel's page cache: the
// FUSE client keeps it across opens (fopen-keep-cache is on wherever the
// kernel can invalidate pages itself) and drops it only once it sees a new
// modification time, which md-cache may tell it late
// (performance.md-cache-timeout). And quick-read's own copy of every file up
// to 64 KiB, inside the glusterfs process (performance.qr-cache-timeout).
// With the defaults, 1 s each, the stale window is short and how much of it
// a sweep meets depends on timing; with timeouts of a minute, as in the
// rounds after the first, the old data stays for the whole test.
TEST(gluster_cycle, stale_reads_across_clients_and_their_cures)
{
    SKIP_UNLESS_GLUSTER();
    gluster_volume volume;
    fs::create_directory(volume.client(1) + "/set");
    auto fill = kit::run_kit("sweepfill", {set_of(volume, 1), "16"});
    ASSERT_EQ(fill.status, status::OK) << fill.err;

    // Default caches: whatever the timing gives, then sweepdrop.
    read_clean(volume, 3);
    damage(volume, 1);
    std::printf("default caches: client 3 reports %d of 1000 damaged blocks\n", reported(volume, 3, 1));
    drop(volume, 3);
    EXPECT_EQ(reported(volume, 3, 1), 1000) << "after sweepdrop, default caches";

    volume.set("performance.md-cache-timeout", "60");
    volume.set("performance.qr-cache-timeout", "60");

    // sweepdrop empties the kernel's cache, but quick-read still has the
    // old files. How much of the old data client 3 reads is GlusterFS's
    // doing, varies from run to run, and shrinks when another process drops
    // the machine's page cache meanwhile: a figure, not a promise.
    kit::cache_watch watch;
    read_clean(volume, 3);
    damage(volume, 2);
    int stale = reported(volume, 3, 2);
    drop(volume, 3);
    const int kept = reported(volume, 3, 2);
    std::printf("caches of 60 s: client 3 reports %d of 1000, %d after sweepdrop with quick-read on%s\n", stale,
                kept, watch.disturbed() ? " (another process dropped the page cache meanwhile)" : "");

    // (a) Without quick-read, sweepdrop on the reading client is the cure.
    volume.set("performance.quick-read", "off");
    read_clean(volume, 3);
    damage(volume, 3);
    stale = reported(volume, 3, 3);
    drop(volume, 3);
    int cured = reported(volume, 3, 3);
    std::printf("caches of 60 s, quick-read off: client 3 reports %d of 1000, %d after sweepdrop\n", stale,
                cured);
    EXPECT_EQ(cured, 1000) << "sweepdrop with quick-read off";

    // (b) Clients that keep no page cache over an open, or none at all.
    const int no_keep = volume.add_client({"--fopen-keep-cache=off"});
    const int direct = volume.add_client({"--direct-io-mode=enable"});
    for (int k : {3, no_keep, direct})
        read_clean(volume, k);
    damage(volume, 4);
    std::printf("caches of 60 s, quick-read off: client 3 reports %d of 1000\n", reported(volume, 3, 4));
    EXPECT_EQ(reported(volume, no_keep, 4), 1000) << "--fopen-keep-cache=off, quick-read off";
    EXPECT_EQ(reported(volume, direct, 4), 1000) << "--direct-io-mode=enable, quick-read off";

    // (c) The bricks tell the clients of every change, and md-cache and
    // quick-read drop what changed: a cure with every cache on, whatever
    // their timeouts. features.cache-invalidation is the bricks' (upcall),
    // in force for certain only once they restart.
    volume.set("performance.quick-read", "on");
    volume.set("features.cache-invalidation", "on");
    volume.set("performance.cache-invalidation", "on");
    volume.set("performance.quick-read-cache-invalidation", "on");
    volume.restart();
    read_clean(volume, 3);
    damage(volume, 6);
    EXPECT_EQ(reported(volume, 3, 6), 1000) << "cache invalidation";
}

// Indices of the "Error reading fileJ" lines of out; fails the test on any
// other line, or an index out of order or twice.
std::vector<int> read_error_indices(const std::string& out)
{
    std::vector<int> indices;
    for (const auto& line : kit::split_lines(out)) {
        int index = -1;
        if (std::sscanf(line.c_str(), "Error reading file%d", &index) != 1 ||
            kit::read_error_line(index) != line + "\n") {
            ADD_FAILURE() << "not a read-error line: " << line;
            continue;
        }
        EXPECT_TRUE(indices.empty() || index > indices.back()) << line;
        indices.push_back(index);
    }
    return indices;
}

// sweepaudit --json on client k of a set whose reads error-gen fails: one
// line per failed read or unreadable run, each with EIO, a summary whose
// counts are those of the lines, and status 5.
void expect_failed_reads_told(const gluster_volume& volume, int k, int files, int blocks)
{
    auto r = kit::run_kit("sweepaudit", {"--json", "--files", std::to_string(files), set_of(volume, k)});
    auto lines = kit::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    int unreadable = 0, intermittent = 0;
    std::size_t progress = 0; // the lines that tell how far the audit went, no findings
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        int index = -1, block = -1, count = 0;
        char kind[16] = {}, name[4096] = {};
        const std::string& line = lines[i];
        if (line.starts_with(R"({"kind":"progress","names":)")) {
            ++progress;
            continue;
        }
        ASSERT_EQ(std::sscanf(line.c_str(), R"({"kind":"%15[a-z_]","index":%d,"name":"%4095[^"]","block":%d,"count":%d,)",
                              kind, &index, name, &block, &count),
                  5)
            << line;
        EXPECT_TRUE(std::string(kind) == "read_error" || std::string(kind) == "intermittent") << line;
        EXPECT_EQ(name, set_of(volume, k) + std::to_string(index)) << line;
        EXPECT_TRUE(block >= 0 && count >= 1 && block + count <= blocks) << line;
        EXPECT_TRUE(line.ends_with(R"(,"errno":"EIO"})")) << line;
        if (std::string(kind) == "read_error")
            unreadable += count;
        else
            ++intermittent;
    }
    const auto findings = lines.size() - 1 - progress;
    std::printf("sweepaudit on client %d: %d intermittent reads, %d unreadable blocks, %zu findings\n", k,
                intermittent, unreadable, findings);
    EXPECT_GT(findings, 0u) << "client " << k;
    EXPECT_TRUE(lines.back().starts_with(R"({"kind":"summary","names":)" + std::to_string(files) + ",\"files\":" +
                                         std::to_string(files) + ","))
        << lines.back();
    EXPECT_TRUE(lines.back().ends_with(R"("bad_blocks":0,"unreadable_blocks":)" + std::to_string(unreadable) +
                                       ",\"findings\":" + std::to_string(findings) + "}"))
        << lines.back();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status::FINDINGS);
}

// Reads that fail in the bricks: GlusterFS's error-gen translator, above
// each brick's storage, fails reads with EIO, and the verifiers tell each
// file once and go on; sweepaudit names the blocks.
//
// What error-gen of GlusterFS 10.3 does with its options: debug.error-number
// counts only with debug.random-failure on, and then it fails the read whose
// count reaches debug.error-failure x 2^20 / 100, and from then on one read
// in every 3 to 44; 0.0001 makes that the first read of each brick. Without
// random-failure it fails each read with a probability of error-failure
// percent, but with an errno it picks itself (EINVAL, EBADF, EFAULT, EISDIR,
// ENAMETOOLONG), never EIO. Its translator joins the bricks' graph only as a
// brick starts, so the options are set before the volume starts.
//
// Such a fault is transient, and through the page cache the kernel hides
// most of it: a failed read-ahead is read again page by page, and only a
// failure of that second read reaches the program. A client in direct I/O
// mode has no page cache: every read of the program is a read of a brick,
// and every failure reaches it. Which files fail is up to the counts; that
// some do, and how each program tells them, is not. A read that fails and
// is served when made again is what such a fault is; sweepaudit tells it.
TEST(gluster_faults, read_errors_from_error_gen_are_told_for_each_file)
{
    SKIP_UNLESS_GLUSTER();
    gluster_volume::config c;
    c.clients = 2;
    c.options = {{"debug.error-gen", "posix"},      {"debug.error-fops", "read"},
                 {"debug.error-number", "EIO"},     {"debug.random-failure", "on"},
                 {"debug.error-failure", "0.0001"}, {"performance.quick-read", "off"}};
    gluster_volume volume(c);
    const int direct = volume.add_client({"--direct-io-mode=enable"});
    // 300 files of the set (the programs pass the missing names over), each
    // long enough that a failed read is followed by many more in the file.
    const int files = 300;
    const int blocks = 64;
    fs::create_directory(volume.client(1) + "/set");
    for (int i = 0; i < files; ++i)
        kit::write_patterned(volume.client(1) + "/set/f" + std::to_string(i), blocks);

    for (auto [k, program] : {std::pair{2, "sweepverify"}, std::pair{direct, "sweepverify"},
                              std::pair{direct, "sweepverifypair"}}) {
        auto r = kit::run_kit(program, {set_of(volume, k)});
        auto failed = read_error_indices(r.out);
        std::printf("%s on client %d%s: %zu of %d files with a read error\n", program, k,
                    k == direct ? " (direct I/O)" : " (page cache)", failed.size(), files);
        if (k == direct) {
            EXPECT_FALSE(failed.empty()) << program;
        }
        EXPECT_EQ(r.err, "") << program;
        EXPECT_EQ(r.status, status::OK) << program;
    }

    // Every read the audit saw fail is a finding, whether its blocks came
    // back on a second try (intermittent) or not (read_error), through the
    // page cache as well as in direct I/O.
    for (int k : {2, direct})
        expect_failed_reads_told(volume, k, files, blocks);
}

// A block changed on one brick of a replica-3 volume, behind GlusterFS's
// back: the replicas do not know they differ, and each client reads one of
// them. With choose-local off (every brick is local here),
// read-subvolume-index says which; only the client reading brick 2 sees the
// damage. Each read is made by a fresh client, with nothing cached.
TEST(gluster_faults, block_changed_on_one_brick_shows_only_where_that_brick_is_read)
{
    SKIP_UNLESS_GLUSTER();
    gluster_volume volume(gluster_volume::layout::replica3);
    for (int i = 0; i < 10; ++i)
        kit::write_patterned(volume.client(1) + "/f" + std::to_string(i), 4);
    auto changed = kit::run_kit("corrupt", {volume.brick(2) + "/f7", "2"});
    ASSERT_EQ(changed.status, status::OK) << changed.err;

    volume.set("cluster.choose-local", "off");
    for (int brick = 1; brick <= 3; ++brick) {
        volume.set("cluster.read-subvolume-index", std::to_string(brick - 1));
        volume.remount(3);
        const std::string prefix = volume.client(3) + "/f";
        auto r = kit::run_kit("sweepverify", {prefix});
        EXPECT_EQ(r.out, "") << "brick " << brick;
        EXPECT_EQ(r.err, brick == 2 ? kit::bad_block_line(2) : "") << "brick " << brick;
        EXPECT_EQ(r.status, status::OK) << "brick " << brick;
        if (brick != 2)
            continue;
        r = kit::run_kit("sweepaudit", {"--json", "--files", "10", prefix});
        EXPECT_EQ(
            r.out,
            R"({"kind":"bad","index":7,"name":")" + prefix +
                R"(7","first":2,"count":1,"cause":"marker"})"
                "\n"
                R"({"kind":"summary","names":10,"files":10,"blocks":40,"bad_blocks":1,"unreadable_blocks":0,"findings":1})"
                "\n");
        EXPECT_EQ(r.status, status::FINDINGS);
    }
}

// A file in split-brain: each of its three copies blames the other two
// (trusted.afr.VOLUME-client-N, a pending data operation), so no copy can
// be trusted, and the client refuses to look the file up: ENOTCONN. Made
// this way, behind GlusterFS's back, the file is not in the bricks' heal
// index, so `gluster volume heal VOLUME info split-brain` does not list it;
// the clients refuse it all the same. What
// each program does with it, in turn, on files f0 to f3 with f1 the one in
// split-brain; sweepdamage last, since it changes the set.
TEST(gluster_faults, split_brain_file_cannot_be_opened_and_each_program_says_so)
{
    SKIP_UNLESS_GLUSTER();
    gluster_volume volume(gluster_volume::layout::replica3);
    for (int i = 0; i < 4; ++i)
        kit::write_patterned(volume.client(1) + "/f" + std::to_string(i), 4);
    const char pending_data[12] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int b = 1; b <= 3; ++b)
        for (int other = 1; other <= 3; ++other) {
            if (other == b)
                continue;
            std::string key = "trusted.afr." + volume.name() + "-client-" + std::to_string(other - 1);
            ASSERT_EQ(::setxattr((volume.brick(b) + "/f1").c_str(), key.c_str(), pending_data,
                                 sizeof pending_data, 0),
                      0)
                << key << ": " << std::strerror(errno);
        }
    volume.remount(3);
    const std::string prefix = volume.client(3) + "/f";
    // Once in a while, on a busy machine, the client just mounted still
    // opens the file, and only its read fails; what each program does is
    // shown for the open refused, once the client refuses it.
    const bool refused_at_open = kit::wait_until(
        [&] {
            int fd = ::open((prefix + "1").c_str(), O_RDONLY);
            if (fd >= 0)
                ::close(fd);
            return fd < 0 && errno == ENOTCONN;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    ASSERT_TRUE(refused_at_open) << "the client goes on opening the split-brain file";

    const std::string refused = ": Transport endpoint is not connected\n";
    const std::vector<cluster::program_case> cases = {
        {"sweepverify", {"PREFIX"}, "", "sweepverify: NAME: open" + refused, status::UNREAD},
        {"sweepverifypair", {"PREFIX"}, "", "sweepverifypair: NAME: open" + refused, status::UNREAD},
        {"sweepaudit",
         {"--json", "--files", "4", "PREFIX"},
         R"({"kind":"open_error","index":1,"name":"NAME","errno":"ENOTCONN"})"
         "\n"
         R"({"kind":"summary","names":4,"files":3,"blocks":12,"bad_blocks":0,"unreadable_blocks":0,"findings":1})"
         "\n",
         "",
         status::FINDINGS},
        {"corrupt",
         {"NAME", "2"},
         "",
         "corrupt: NAME: open for writing: fd > -1 failed" + refused,
         status::STOPPED},
        // Stops at f1: f0 is damaged, f2 and f3 are not (below).
        {"sweepdamage",
         {"PREFIX", "2"},
         "",
         "sweepdamage: NAME: open for writing: fd > -1 failed" + refused,
         status::STOPPED},
    };
    cluster::expect_each(cases, prefix);
    auto r = kit::run_kit("sweepverify", {prefix});
    EXPECT_EQ(r.err, kit::bad_block_line(2) + "sweepverify: " + prefix + "1: open" + refused);
    EXPECT_EQ(r.status, status::UNREAD);
}

} // namespace
