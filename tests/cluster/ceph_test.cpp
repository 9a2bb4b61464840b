// The kit on a real CephFS: the damage cycle across clients, an OSD killed
// under a sweep, and objects changed behind Ceph on the primary and on the
// replica, with the README's commands that find and repair the latter.
#include "ceph.hpp"
#include "kit.hpp"
#include "markdown.hpp"
#include "program.hpp"
#include "system.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

#define SKIP_UNLESS_CEPH()                                                                                   \
    do {                                                                                                     \
        if (auto why = ceph_cluster::unavailable(); !why.empty())                                            \
            GTEST_SKIP() << why;                                                                             \
    } while (0)

// Every run of the kit here is bounded by the test: an OSD gone for good
// must fail the test, not hang it.
kit::result run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit = 120s)
{
    kit::run_options options;
    options.timeout = limit;
    return kit::run_kit(program, args, options);
}

// What a program printed and how it ended, for a failure's message.
std::string told(const kit::result& r)
{
    return "\nstdout: " + r.out.substr(0, 400) + "\nstderr: " + r.err.substr(0, 400) +
           "\nstatus: " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "");
}

bool alive(pid_t pid)
{
    std::string status = cluster::read_text("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

// The damage cycle across clients: client 1 fills the set and damages it;
// client 2, which read the whole set just before, verifies it. The MDS
// takes client 2's right to cache a file away when client 1 opens it to
// write, so client 2 reports all 1000 damaged blocks each time, with
// sweepdrop and without. Also: how long the cluster takes to come up and go
// down, and that it leaves no process, mount or file behind.
TEST(cephfs, cycle_across_clients_sees_every_damaged_block_and_leaves_nothing_behind)
{
    SKIP_UNLESS_CEPH();
    auto start = clock_type::now();
    std::optional<ceph_cluster> ceph(std::in_place);
    const double up = seconds_since(start);
    const std::string dir = ceph->dir();
    const std::string writer = ceph->client(1) + "/set/f";
    const std::string reader = ceph->client(2) + "/set/f";
    fs::create_directory(ceph->client(1) + "/set");
    auto r = run("sweepfill", {writer, "4"});
    ASSERT_EQ(r.status, status::OK) << told(r);
    r = run("sweepverify", {reader});
    ASSERT_EQ(r.out + r.err, "") << "before the damage";

    for (int block : {1, 3}) {
        r = run("sweepdamage", {writer, std::to_string(block)});
        ASSERT_EQ(r.status, status::OK) << told(r);
        r = run("sweepverify", {reader});
        EXPECT_EQ(r.out, "") << "block " << block;
        const std::string per_file =
            block == 1 ? kit::bad_block_line(1) : kit::bad_block_line(1) + kit::bad_block_line(3);
        EXPECT_EQ(r.err, kit::lines(per_file, 1000)) << "block " << block;
        EXPECT_EQ(r.status, status::OK) << "block " << block;
    }
    // sweepdrop is not what makes it right, and it leaves nothing cached.
    r = run("sweepdrop", {reader});
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, status::OK);
    r = run("sweepverify", {reader});
    EXPECT_EQ(r.err, kit::lines(kit::bad_block_line(1) + kit::bad_block_line(3), 1000)) << "after sweepdrop";

    std::vector<pid_t> pids = ceph->workspace().recorded();
    for (pid_t pid : pids)
        EXPECT_TRUE(alive(pid)) << pid;
    start = clock_type::now();
    ceph.reset();
    std::printf("cephfs: up in %.2f s, down in %.2f s\n", up, seconds_since(start));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(kit::mounts_under(dir), std::vector<std::string>{});
    for (pid_t pid : pids)
        EXPECT_FALSE(alive(pid)) << pid;
}

// The one OSD SIGKILLed while client 2 sweeps the set, and started again
// 10 s later. By default a client waits for it: the read blocks, nothing is
// reported, and once the OSD is back the sweep goes on and ends as on a
// sound set. With an operation timeout, each read that waits that long
// fails with ETIMEDOUT: the file is reported with the block that failed,
// the sweep goes on with the next, and ends with status 4.
struct osd_loss_case {
    const char* name;
    std::vector<std::string> client_settings;
    bool times_out;
};

void PrintTo(const osd_loss_case& c, std::ostream* os)
{
    *os << c.name;
}

class cephfs_osd_loss : public testing::TestWithParam<osd_loss_case> {};

TEST_P(cephfs_osd_loss, osd_killed_during_a_sweep)
{
    SKIP_UNLESS_CEPH();
    ceph_cluster ceph({.osds = 1, .clients = 2, .client_settings = GetParam().client_settings});
    fs::create_directory(ceph.client(1) + "/set");
    auto r = run("sweepfill", {ceph.client(1) + "/set/f", "64"});
    ASSERT_EQ(r.status, status::OK) << told(r);

    kit::result sweep;
    std::atomic<bool> done = false;
    auto start = clock_type::now();
    std::thread reader([&] {
        sweep = run("sweepverify", {ceph.client(2) + "/set/f"}, 180s);
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    const bool early = done;
    ceph.kill_osd(0);
    std::this_thread::sleep_for(10s);
    const bool held = !done;
    ceph.start_osd(0);
    const double back = seconds_since(start);
    reader.join();
    std::printf("osd 0 killed at 0.3 s, back at %.1f s; the sweep ended at %.1f s:%s\n", back,
                seconds_since(start), told(sweep).c_str());
    ASSERT_FALSE(early) << "the sweep was over before the OSD was killed" << told(sweep);
    EXPECT_TRUE(held) << "the sweep did not wait for the OSD" << told(sweep);
    EXPECT_EQ(sweep.out, "");
    if (!GetParam().times_out) {
        EXPECT_EQ(sweep.err, "");
        EXPECT_EQ(sweep.status, status::OK) << told(sweep);
        return;
    }
    const std::regex timed_out("sweepverify: " + ceph.client(2) +
                               "/set/f[0-9]+: block [0-9]+: read: Connection timed out");
    auto lines = kit::split_lines(sweep.err);
    EXPECT_FALSE(lines.empty()) << told(sweep);
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, timed_out)) << line;
    EXPECT_EQ(sweep.status, status::UNREAD) << told(sweep);
}

const osd_loss_case OSD_LOSSES[] = {
    {"waits_by_default", {}, false},
    {"times_out_with_rados_osd_op_timeout", {"rados osd op timeout = 4"}, true},
};
INSTANTIATE_TEST_SUITE_P(clients, cephfs_osd_loss, testing::ValuesIn(OSD_LOSSES),
                         [](const auto& info) { return std::string(info.param.name); });

// The README's section on CephFS.
std::string cephfs_section()
{
    std::string readme = kit::readme_section("Testing the device, not the page cache");
    auto start = readme.find("\n### On CephFS\n");
    if (start == std::string::npos)
        return {};
    return readme.substr(start, readme.find("\n#", start + 1) - start);
}

// Bytes of block 2 of a file changed in one copy of its first object,
// behind Ceph, with 2 OSDs and pools of size 2.
//
// On the primary, where every client reads: a client reads a file of 256
// blocks in parts of its object, and is given the changed bytes; every
// client that has not the file in its own cache sees the damage as one bad
// block, and sweepaudit names the file and the block. A file of 4 blocks a
// client reads whole at once: the OSD then checks the object against the
// digest it keeps, finds it wrong, reads the replica and mends its own
// copy; the kit sees nothing. On the replica, the kit sees nothing; a deep
// scrub finds the copies differ, and a repair makes them one again, by the
// README's commands.
TEST(cephfs, object_changed_below_the_file_system)
{
    SKIP_UNLESS_CEPH();
    ceph_cluster ceph({.osds = 2, .clients = 2, .client_settings = {}});
    const std::string dir = ceph.client(1) + "/set";
    fs::create_directory(dir);
    fs::create_directory(ceph.client(1) + "/small");
    for (int i = 0; i < 4; ++i)
        kit::write_patterned(dir + "/f" + std::to_string(i), 256);
    kit::write_patterned(ceph.client(1) + "/small/f0", 4);
    ::sync();

    const std::string damaged = ceph_cluster::object_of(dir + "/f1");
    auto where = ceph.placement_of(damaged);
    ASSERT_EQ(where.acting.size(), 2u);
    ceph.change_object(where.primary(), damaged, 2 * 4096 + 100, "abc");
    // Client 1 wrote the set: ceph-fuse keeps what it wrote in a cache of
    // its own, which sweepdrop cannot reach.
    auto r = run("sweepdrop", {dir + "/f"});
    EXPECT_EQ(r.out + r.err, "") << told(r);
    EXPECT_EQ(r.status, status::OK);
    r = run("sweepverify", {dir + "/f"});
    EXPECT_EQ(r.out + r.err, "") << "the writing client, after sweepdrop" << told(r);
    for (int k = 1; k <= ceph.clients(); ++k) {
        ceph.remount(k);
        const std::string prefix = ceph.client(k) + "/set/f";
        r = run("sweepverify", {prefix});
        EXPECT_EQ(r.out, "") << "client " << k;
        EXPECT_EQ(r.err, kit::bad_block_line(2)) << "client " << k << told(r);
        EXPECT_EQ(r.status, status::OK) << "client " << k;
        r = run("sweepaudit", {"--files", "4", "--blocks", "256", prefix});
        EXPECT_NE(r.out.find(prefix + "1: bad block 2 (1)"), std::string::npos) << "client " << k << told(r);
        EXPECT_EQ(r.status, status::FINDINGS) << "client " << k << told(r);
    }

    const std::string whole = ceph_cluster::object_of(ceph.client(1) + "/small/f0");
    where = ceph.placement_of(whole);
    ceph.change_object(where.primary(), whole, 2 * 4096 + 100, "abc");
    for (int k = 1; k <= ceph.clients(); ++k) {
        ceph.remount(k);
        r = run("sweepverify", {ceph.client(k) + "/small/f"});
        EXPECT_EQ(r.out + r.err, "") << "client " << k << told(r);
        EXPECT_EQ(r.status, status::OK) << "client " << k;
    }
    EXPECT_NE(cluster::read_text(ceph.osd_log(where.primary())).find("full-object read crc"), std::string::npos);

    const std::string hidden = ceph_cluster::object_of(dir + "/f2");
    where = ceph.placement_of(hidden);
    ceph.change_object(where.replica(), hidden, 2 * 4096 + 100, "abc");
    for (int k = 1; k <= ceph.clients(); ++k) {
        ceph.remount(k);
        r = run("sweepaudit", {"--files", "4", "--blocks", "256", ceph.client(k) + "/set/f"});
        EXPECT_EQ(r.out.find("/f2:"), std::string::npos) << "client " << k << told(r);
    }

    std::string block;
    for (const auto& b : kit::fenced_blocks(cephfs_section(), "sh"))
        if (b.find("deep-scrub") != std::string::npos)
            block = b;
    ASSERT_FALSE(block.empty()) << "README.md, On CephFS, shows no deep scrub";
    const std::vector<std::pair<std::string, std::string>> words{{"OBJECT", hidden}, {"PG", where.pg}};
    // Each line as the README has it, in the cluster's namespace; a scrub
    // and a repair run in the background, so the test waits for each to
    // be over before it runs the next line.
    std::string shown;
    for (auto line : kit::split_lines(block)) {
        for (const auto& [from, to] : words)
            line = kit::replace_all(line, from, to);
        auto r = ceph.shell(line);
        ASSERT_EQ(r.status, 0) << line << told(r);
        shown += r.out;
        if (line.find("deep-scrub") != std::string::npos) {
            ASSERT_TRUE(kit::wait_until(
                [&] { return ceph.pg_state(where.pg).find("inconsistent") != std::string::npos; }, 120s, 500ms))
                << "PG " << where.pg << " is " << ceph.pg_state(where.pg) << " after a deep scrub";
        }
        if (line.find("pg repair") != std::string::npos) {
            ASSERT_TRUE(kit::wait_until([&] { return ceph.pg_state(where.pg) == "active+clean"; }, 120s, 500ms))
                << "PG " << where.pg << " is " << ceph.pg_state(where.pg) << " after a repair";
        }
    }
    std::printf("%s", shown.c_str());
    EXPECT_NE(shown.find(hidden), std::string::npos) << "the inconsistent object is not named" << shown;
}

} // namespace
