// The kit on a real CephFS: the fixture itself, the damage cycle across
// clients, an OSD lost under a sweep, and objects changed below the file
// system, where the replicas hide and mend what the kit reads.
#include "cephfs.hpp"
#include "kit.hpp"
#include "program.hpp"
#include "runs.hpp"
#include "system.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cluster;

#define SKIP_UNLESS_CEPHFS()                                                                                 \
    do {                                                                                                     \
        if (auto why = cephfs_cluster::unavailable(); !why.empty())                                          \
            GTEST_SKIP() << why;                                                                             \
    } while (0)

TEST(cephfs_fixture, serves_every_client_and_leaves_nothing_behind)
{
    SKIP_UNLESS_CEPHFS();
    auto start = clock_type::now();
    std::optional<cephfs_cluster> ceph(std::in_place);
    const double up = seconds_since(start);
    const std::string dir = ceph->dir();
    ASSERT_EQ(ceph->clients(), 2);
    for (int i = 0; i < 10; ++i)
        kit::write_patterned(ceph->client(1) + "/f" + std::to_string(i), 2);
    auto r = run("sweepverify", {ceph->client(2) + "/f"});
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, status::OK);
    kit::must({"sync", "-f", ceph->client(1) + "/f7"});
    auto at = ceph->locate(ceph->client(1) + "/f7");
    EXPECT_EQ(at.acting, std::vector<int>{0});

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

// The damage cycle across clients: client 1 fills the set and damages it,
// client 2, which read the whole set just before, verifies it. The MDS
// takes client 2's right to cache a file's data away before client 1 may
// write it, so client 2 reports all 1000 damaged blocks without sweepdrop,
// and again after it.
TEST(cephfs_cycle, reader_on_another_client_sees_every_damaged_block)
{
    SKIP_UNLESS_CEPHFS();
    cephfs_cluster ceph;
    const std::string writer = ceph.client(1) + "/set/f";
    const std::string reader = ceph.client(2) + "/set/f";
    fs::create_directory(ceph.client(1) + "/set");
    expect_cycle_seen_across_clients(writer, reader);
}

// The only OSD SIGKILLed for 15 s while a sweep runs on client 2. By
// default every read waits for it, with no timeout, and the sweep goes on
// once it is back, finding nothing wrong. With an operation timeout on the
// client, each read that waits that long fails with ETIMEDOUT: the
// verifier names the file and the block, goes on with the next file, and
// ends with status 4; once the OSD is back, the rest reads clean.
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
    SKIP_UNLESS_CEPHFS();
    cephfs_cluster ceph({.osds = 1, .clients = 2, .client_settings = GetParam().client_settings});
    fs::create_directory(ceph.client(1) + "/set");
    auto r = run("sweepfill", {ceph.client(1) + "/set/f", "16"});
    ASSERT_EQ(r.status, status::OK) << r.err;
    const std::string prefix = ceph.client(2) + "/set/f";
    auto start = clock_type::now();
    background_sweep sweep(ceph.workspace(), prefix);
    ASSERT_TRUE(kit::wait_until([&] { return sweep.reading() >= 100 || sweep.done(); }, 30s, 1ms));
    ASSERT_FALSE(sweep.done()) << "the sweep ended before it reached f100";
    ceph.kill_osd(0);
    std::this_thread::sleep_for(15s);
    EXPECT_FALSE(sweep.done()) << "the sweep went on without the OSD: " << told(sweep.finish(1s));
    ceph.start_osd(0);
    r = sweep.finish(120s);
    std::printf("%s: OSD killed at f100 for 15 s: the sweep took %.1f s\n%s\n", GetParam().name,
                seconds_since(start), told(r).c_str());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    if (!GetParam().times_out) {
        EXPECT_EQ(r.err, "") << told(r);
        EXPECT_EQ(r.status, status::OK);
        return;
    }
    const std::regex timed_out("sweepverify: " + prefix + "[0-9]+: block [0-9]+: read: Connection timed out");
    auto lines = kit::split_lines(r.err);
    EXPECT_FALSE(lines.empty()) << told(r);
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, timed_out)) << line;
    EXPECT_EQ(r.status, status::UNREAD);
}

const osd_loss_case OSD_LOSSES[] = {
    {"waits_for_it_by_default", {}, false},
    {"times_out_with_rados_osd_op_timeout", {"rados osd op timeout = 4"}, true},
};
INSTANTIATE_TEST_SUITE_P(clients, cephfs_osd_loss, testing::ValuesIn(OSD_LOSSES),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of one whole object, 4 MiB: a client reads it in parts. Read
// whole, in one request, an object is checked against its CRC on the
// primary, which mends a bad copy from a replica before it answers; a file
// of one small object is always read whole.
constexpr int BLOCKS = 1024;

// Block 2 of file NAME's object changed on one OSD, behind Ceph's back,
// with that OSD stopped (ceph-objectstore-tool).
void change_block(cephfs_cluster& ceph, const cephfs_cluster::placement& at, int osd, int blocks = BLOCKS)
{
    ceph.stop_osd(osd);
    std::string bytes = ceph.object_bytes(osd, at);
    ASSERT_EQ(bytes, kit::patterned_bytes(blocks));
    bytes.replace(2 * 4096, 4096, kit::marker_block());
    ceph.set_object_bytes(osd, at, bytes);
    ceph.start_osd(osd);
}

// Asks for a deep scrub of the placement group and returns once it has
// run: its time stamp moved.
std::string deep_scrubbed(cephfs_cluster& ceph, const std::string& pg)
{
    auto stamp = [&] {
        auto out = ceph.ceph({"pg", pg, "query"}).out;
        auto at = out.find("\"last_deep_scrub_stamp\"");
        return at == std::string::npos ? std::string() : out.substr(at, 64);
    };
    const std::string before = stamp();
    auto r = ceph.ceph({"pg", "deep-scrub", pg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kit::wait_until([&] { return stamp() != before; }, 60s, 500ms)) << "no deep scrub of " << pg;
    return ceph.tool({"rados", "list-inconsistent-obj", pg}).out;
}

// Two OSDs, each object on both; each client reads from the primary. A
// block changed on the replica is never read: the kit sees nothing, a deep
// scrub finds the copies differ, and a repair makes them one again. A
// block changed on the primary is what every client reads, in parts: each
// reports the block, and sweepaudit names the file.
TEST(cephfs_faults, object_changed_on_one_osd_shows_only_where_the_primary_is)
{
    SKIP_UNLESS_CEPHFS();
    cephfs_cluster ceph({.osds = 2});
    const std::string dir = ceph.client(1) + "/set";
    fs::create_directory(dir);
    for (int i = 0; i < 4; ++i)
        kit::write_patterned(dir + "/f" + std::to_string(i), BLOCKS);
    kit::must({"sync", "-f", dir + "/f0"});

    {
        SCOPED_TRACE("replica");
        auto at = ceph.locate(dir + "/f1");
        ASSERT_EQ(at.acting.size(), 2u);
        change_block(ceph, at, at.acting[1]);
        for (int k = 1; k <= ceph.clients(); ++k) {
            ceph.remount(k);
            auto r = run("sweepverify", {ceph.client(k) + "/set/f"});
            EXPECT_EQ(r.out + r.err, "") << "client " << k;
            EXPECT_EQ(r.status, status::OK);
        }
        auto found = deep_scrubbed(ceph, at.pg);
        EXPECT_NE(found.find("\"name\":\"" + at.object + "\""), std::string::npos) << found;
        EXPECT_NE(found.find("data_digest_mismatch"), std::string::npos) << found;
        auto inconsistent = [&] {
            return ceph.ceph({"health", "detail"}).out.find("pg " + at.pg + " is active+clean+inconsistent") !=
                   std::string::npos;
        };
        EXPECT_TRUE(kit::wait_until(inconsistent, 60s, 500ms)) << ceph.ceph({"health", "detail"}).out;

        auto r = ceph.ceph({"pg", "repair", at.pg});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(kit::wait_until([&] { return !inconsistent(); }, 60s, 500ms))
            << ceph.ceph({"health", "detail"}).out;
        found = deep_scrubbed(ceph, at.pg);
        EXPECT_EQ(found.find("\"name\""), std::string::npos) << "after the repair: " << found;
    }
    {
        SCOPED_TRACE("primary");
        auto at = ceph.locate(dir + "/f2");
        change_block(ceph, at, at.acting[0]);
        // Client 1 wrote the set and keeps what it wrote in ceph-fuse's own
        // cache, which sweepdrop cannot reach: it sees nothing until it
        // mounts again.
        auto r = run("sweepdrop", {dir + "/f"});
        EXPECT_EQ(r.out + r.err, "") << told(r);
        EXPECT_EQ(r.status, status::OK);
        r = run("sweepverify", {dir + "/f"});
        EXPECT_EQ(r.out + r.err, "") << "the writing client, after sweepdrop: " << told(r);
        for (int k = 1; k <= ceph.clients(); ++k) {
            ceph.remount(k);
            const std::string prefix = ceph.client(k) + "/set/f";
            r = run("sweepverify", {prefix});
            EXPECT_EQ(r.out, "") << "client " << k;
            EXPECT_EQ(r.err, kit::bad_block_line(2)) << "client " << k;
            EXPECT_EQ(r.status, status::OK);
            r = run("sweepaudit", {"--files", "4", "--blocks", std::to_string(BLOCKS), prefix});
            EXPECT_EQ(r.out, prefix + "2: bad block 2 (1): marker\n"
                                      "sweepaudit: 4 names, 4 files read, 4096 blocks, 1 bad block, 0 unreadable "
                                      "blocks, 1 finding\n")
                << "client " << k;
            EXPECT_EQ(r.status, status::FINDINGS);
        }
    }
    {
        // The README's commands, as they are, on f1 of this set: its
        // object found, scrubbed deep and repaired. The scrub runs in the
        // background: what it found is asked for until it has run.
        SCOPED_TRACE("README");
        auto blocks = readme_blocks("CephFS");
        ASSERT_EQ(blocks.size(), 1u);
        const std::string list = "rados list-inconsistent-obj \"$pg\"";
        ASSERT_NE(blocks[0].find(list), std::string::npos);
        auto script = kit::replace_all(blocks[0], "/mnt/ceph/sweep", dir);
        script = kit::replace_all(script, list, "until " + list + "; do sleep 1; done");
        auto r = ceph.shell(script);
        EXPECT_EQ(r.status, 0) << told(r);
        auto at = ceph.locate(dir + "/f1");
        EXPECT_NE(r.out.find("object '" + at.object + "' -> pg "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"inconsistents\":[]"), std::string::npos) << r.out;
    }
    {
        // A file of 4 blocks is read whole at once: the primary finds its
        // copy does not match the object's digest, reads the replica and
        // mends its own; no client sees anything.
        SCOPED_TRACE("primary, the object read whole");
        const std::string small = ceph.client(1) + "/small";
        fs::create_directory(small);
        kit::write_patterned(small + "/f0", 4);
        kit::must({"sync", "-f", small + "/f0"});
        auto at = ceph.locate(small + "/f0");
        change_block(ceph, at, at.acting[0], 4);
        for (int k = 1; k <= ceph.clients(); ++k) {
            ceph.remount(k);
            auto r = run("sweepverify", {ceph.client(k) + "/small/f"});
            EXPECT_EQ(r.out + r.err, "") << "client " << k << ": " << told(r);
            EXPECT_EQ(r.status, status::OK);
        }
        EXPECT_NE(cluster::read_text(ceph.osd_log(at.acting[0])).find("full-object read crc"),
                  std::string::npos)
            << cluster::tail(ceph.osd_log(at.acting[0]));
    }
}

} // namespace
