// The kit on a real MooseFS: the fixture itself, the damage cycle across
// clients in two cache modes, and the faults MooseFS makes of damage behind
// it and of servers that go away during a sweep.
#include "moosefs.hpp"
#include "runs.hpp"
#include "kit.hpp"
#include "markdown.hpp"
#include "program.hpp"
#include "system.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cluster;

#define SKIP_UNLESS_MOOSEFS()                                                                                \
    do {                                                                                                     \
        if (auto why = moosefs_cluster::unavailable(); !why.empty())                                         \
            GTEST_SKIP() << why;                                                                             \
    } while (0)

TEST(moosefs_fixture, serves_every_client_and_leaves_nothing_behind)
{
    SKIP_UNLESS_MOOSEFS();
    auto start = clock_type::now();
    std::optional<moosefs_cluster> mfs(std::in_place);
    const double up = seconds_since(start);
    const std::string dir = mfs->dir();
    ASSERT_EQ(mfs->clients(), 2);
    ASSERT_EQ(mfs->chunkservers(), 3);

    fs::create_directory(mfs->client(1) + "/set");
    mfs->set_goal(mfs->client(1) + "/set", 2);
    for (int i = 0; i < 10; ++i)
        kit::write_patterned(mfs->client(1) + "/set/f" + std::to_string(i), 2);
    auto r = run("sweepverify", {mfs->client(2) + "/set/f"});
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, status::OK);
    auto chunk = mfs->chunk_of(mfs->client(2) + "/set/f7");
    EXPECT_EQ(chunk.copies.size(), 2u);
    // A chunk file: 8192 bytes of header, then the data.
    for (int k : chunk.copies)
        EXPECT_EQ(kit::read_file(mfs->chunk_file(chunk, k)).substr(8192, 2 * 4096), kit::patterned_bytes(2))
            << "chunkserver " << k;

    std::vector<pid_t> pids = mfs->workspace().recorded();
    for (pid_t pid : pids)
        EXPECT_TRUE(alive(pid)) << pid;
    start = clock_type::now();
    mfs.reset();
    std::printf("moosefs: up in %.2f s, down in %.2f s\n", up, seconds_since(start));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(kit::mounts_under(dir), std::vector<std::string>{});
    for (pid_t pid : pids)
        EXPECT_FALSE(alive(pid)) << pid;
}

struct cache_case {
    const char* name;
    std::vector<std::string> options; // the reading client's
};

void PrintTo(const cache_case& c, std::ostream* os)
{
    *os << c.name;
}

class moosefs_cycle : public testing::TestWithParam<cache_case> {};

// The damage cycle across clients: client 1 fills the set and damages it,
// client 2, which read the whole set just before, verifies it. The master
// tells a client of every change another makes, and the client drops the
// file's pages then: in either mode, without sweepdrop, client 2 reports all
// 1000 damaged blocks, and so it does after sweepdrop.
TEST_P(moosefs_cycle, reader_on_another_client_sees_every_damaged_block)
{
    SKIP_UNLESS_MOOSEFS();
    moosefs_cluster::config c;
    c.clients = {{}, GetParam().options};
    moosefs_cluster mfs(c);
    const std::string writer = mfs.client(1) + "/set/f";
    const std::string reader = mfs.client(2) + "/set/f";
    fs::create_directory(mfs.client(1) + "/set");
    expect_cycle_seen_across_clients(writer, reader);
}

const cache_case CACHES[] = {
    {"auto", {}},
    {"always_with_60s_attributes", {"mfscachemode=YES", "mfsattrcacheto=60"}},
};
INSTANTIATE_TEST_SUITE_P(modes, moosefs_cycle, testing::ValuesIn(CACHES),
                         [](const auto& info) { return std::string(info.param.name); });

// The files a sweepverify run found unreadable, in order, each told either
// way MooseFS fails its read: EIO (the `Error reading fileJ` line) or ENXIO
// (a diagnostic at block 0). Any other line fails the test.
std::vector<int> unreadable(const kit::result& r, const std::string& prefix,
                            const std::string& program = "sweepverify")
{
    std::vector<int> found;
    for (const auto& line : kit::split_lines(r.out)) {
        int index = -1;
        if (std::sscanf(line.c_str(), "Error reading file%d", &index) == 1 &&
            kit::read_error_line(index) == line + "\n")
            found.push_back(index);
        else
            ADD_FAILURE() << "stdout: " << line;
    }
    const std::string head = program + ": " + prefix;
    const std::string enxio = ": block 0: read: No such device or address";
    for (const auto& line : kit::split_lines(r.err)) {
        if (line.starts_with(head) && line.ends_with(enxio))
            found.push_back(std::stoi(line.substr(head.size(), line.size() - head.size() - enxio.size())));
        else
            ADD_FAILURE() << "stderr: " << line;
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(r.status, r.err.empty() ? status::OK : status::UNREAD) << told(r);
    return found;
}

// Changes 3 bytes of block `block` of the file's first chunk, in its copy
// on chunkserver k, with that chunkserver stopped: nothing of the chunk is
// left in its memory, and its CRC no longer matches the data.
void damage_chunk(moosefs_cluster& mfs, const moosefs_cluster::chunk& chunk, int k, int block)
{
    mfs.stop_chunkserver(k);
    kit::write_at(mfs.chunk_file(chunk, k), 8192 + block * 4096 + 100, "abc");
    mfs.start_chunkserver(k);
}

// A set of 1000 files of 4 blocks, one chunk each, under a directory of
// the given goal, made on client 1; returns its prefix on client 2.
std::string filled_set(moosefs_cluster& mfs, int goal, int blocks = 4)
{
    const std::string dir = mfs.client(1) + "/set";
    fs::create_directory(dir);
    mfs.set_goal(dir, goal);
    auto r = run("sweepfill", {dir + "/f", std::to_string(blocks)});
    EXPECT_EQ(r.status, status::OK) << r.err;
    return mfs.client(2) + "/set/f";
}

// Goal 1: the one copy of f1's chunk no longer matches its CRC. The first
// read of it fails in the chunkserver, again on every retry, until the
// client gives up with EIO after mfstimeout; the chunkserver tells the
// master, and from then on the chunk has no valid copy: every read of the
// file fails, mostly at once with ENXIO (at times with EIO again, after
// mfstimeout), and so does a write's, after close.
TEST(moosefs_faults, chunk_damaged_with_goal_1_is_told_by_every_program)
{
    SKIP_UNLESS_MOOSEFS();
    moosefs_cluster mfs;
    const std::string prefix = filled_set(mfs, 1);
    auto chunk = mfs.chunk_of(prefix + "1");
    ASSERT_EQ(chunk.copies.size(), 1u);
    damage_chunk(mfs, chunk, chunk.copies[0], 2);

    // Whether MooseFS has found the damage before this read (the
    // chunkserver tests its chunks in the background) is up to timing.
    auto start = clock_type::now();
    auto r = run("sweepverify", {prefix});
    const double first = seconds_since(start);
    std::printf("first read of the damaged chunk: %s after %.1f s (mfstimeout %d)\n",
                r.out.empty() ? "ENXIO" : "EIO", first, moosefs_cluster::TIMEOUT_SECONDS);
    EXPECT_EQ(unreadable(r, prefix), std::vector<int>{1});
    chunk = mfs.chunk_of(prefix + "1");
    EXPECT_EQ(chunk.copies.size(), 0u);
    EXPECT_EQ(chunk.invalid, 1);

    // Each reader tells f1 and nothing else, mostly with ENXIO, at times
    // with EIO again.
    for (const char* program : {"sweepverify", "sweepverifypair"}) {
        r = run(program, {prefix});
        EXPECT_EQ(unreadable(r, prefix, program), std::vector<int>{1}) << program;
    }
    r = run("sweepaudit", {"--blocks", "4", prefix});
    const std::string AUDIT_SUMMARY =
        "sweepaudit: 1000 names, 1000 files read, 3996 blocks, 0 bad blocks, 4 unreadable blocks, 1 finding\n";
    const std::string head = prefix + "1: unreadable blocks 0-3 (4): ";
    EXPECT_TRUE(r.out == head + "ENXIO (No such device or address)\n" + AUDIT_SUMMARY ||
                r.out == head + "EIO (Input/output error)\n" + AUDIT_SUMMARY)
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status::FINDINGS);
    const std::vector<program_case> cases = {
        {"sweepdrop", {"PREFIX"}, "", "", status::OK},
        // The write goes to the page cache, and its write-back fails after
        // close, which the corrupters do not look at.
        {"corrupt", {"NAME", "2"}, "", "", status::OK},
    };
    expect_each(cases, prefix);
    EXPECT_EQ(unreadable(run("sweepverify", {prefix}), prefix), std::vector<int>{1}) << "after corrupt";
}

// Goal 3: one copy of f1's chunk no longer matches its CRC. A client that
// reads it is given another copy, and the master replaces the bad one: the
// kit sees nothing however often it reads, and in time mfsfileinfo shows
// three valid copies again, each holding the file's data.
TEST(moosefs_faults, chunk_damaged_with_goal_3_is_repaired_and_never_seen)
{
    SKIP_UNLESS_MOOSEFS();
    moosefs_cluster mfs;
    const std::string prefix = filled_set(mfs, 3);
    auto chunk = mfs.chunk_of(prefix + "1");
    ASSERT_EQ(chunk.copies.size(), 3u);
    damage_chunk(mfs, chunk, chunk.copies[0], 2);

    int rounds = 0;
    bool repaired = kit::wait_until(
        [&] {
            ++rounds;
            auto r = run("sweepdrop", {prefix});
            EXPECT_EQ(r.status, status::OK) << r.err;
            r = run("sweepverify", {prefix});
            EXPECT_EQ(r.out + r.err, "") << "round " << rounds;
            EXPECT_EQ(r.status, status::OK);
            chunk = mfs.chunk_of(prefix + "1");
            if (chunk.copies.size() != 3 || chunk.invalid != 0)
                return false;
            for (int k : chunk.copies)
                if (kit::read_file(mfs.chunk_file(chunk, k)).substr(8192, 4 * 4096) != kit::patterned_bytes(4))
                    return false;
            return true;
        },
        90s, 200ms);
    std::printf("three valid copies again, each holding the data, after %d sweeps\n", rounds);
    EXPECT_TRUE(repaired) << mfs.tool({"mfsfileinfo", prefix + "1"}).out;
}

// A chunkserver SIGKILLed while a sweep runs on client 2, once it has
// come to f10 or after. With goal 2 every chunk has another copy and the sweep never
// knows; with goal 1 each later file whose chunk was there is told: the
// first at once with ENXIO, mostly, and the others with EIO after
// mfstimeout (2 s on this client) each. Once the chunkserver is back, the
// set reads clean again.
struct server_loss_case {
    const char* name;
    int goal;
};

void PrintTo(const server_loss_case& c, std::ostream* os)
{
    *os << c.name;
}

class moosefs_server_loss : public testing::TestWithParam<server_loss_case> {};

TEST_P(moosefs_server_loss, chunkserver_killed_during_a_sweep)
{
    SKIP_UNLESS_MOOSEFS();
    moosefs_cluster::config c;
    c.clients = {{}, {"mfstimeout=2"}};
    moosefs_cluster mfs(c);
    const int files = 30;
    const std::string dir = mfs.client(1) + "/set";
    fs::create_directory(dir);
    mfs.set_goal(dir, GetParam().goal);
    for (int i = 0; i < files; ++i)
        kit::write_patterned(dir + "/f" + std::to_string(i), 256);
    const std::string prefix = mfs.client(2) + "/set/f";
    std::vector<int> on_lost;
    std::vector<std::vector<int>> copies;
    for (int i = 0; i < files; ++i)
        copies.push_back(mfs.chunk_of(prefix + std::to_string(i)).copies);

    auto start = clock_type::now();
    cluster::background_sweep sweep(mfs.workspace(), prefix);
    int at = -1;
    ASSERT_TRUE(kit::wait_until([&] { return (at = sweep.reading()) >= 10 || sweep.done(); }, 30s, 1ms));
    ASSERT_FALSE(sweep.done()) << "the sweep ended before it reached f10";
    mfs.kill_chunkserver(1);
    for (int i = at + 1; i < files; ++i)
        if (copies[static_cast<std::size_t>(i)] == std::vector<int>{1})
            on_lost.push_back(i);
    auto r = sweep.finish(120s);
    std::printf("goal %d: chunkserver 1 killed at f%d, sweep of %.1f s: %zu files after it on it, "
                "%zu told as EIO, %zu as ENXIO\n",
                GetParam().goal, at, seconds_since(start), on_lost.size(), kit::split_lines(r.out).size(),
                kit::split_lines(r.err).size());
    EXPECT_FALSE(r.timed_out);
    if (GetParam().goal == 1) {
        EXPECT_FALSE(on_lost.empty());
    }
    // The file it was reading may have been read whole before the kill, or
    // not.
    auto told_lost = unreadable(r, prefix);
    std::erase(told_lost, at);
    EXPECT_EQ(told_lost, on_lost) << told(r);

    mfs.start_chunkserver(1);
    r = run("sweepverify", {prefix});
    EXPECT_EQ(r.out + r.err, "") << "with chunkserver 1 back";
    EXPECT_EQ(r.status, status::OK);
}

const server_loss_case LOSSES[] = {{"goal1", 1}, {"goal2", 2}};
INSTANTIATE_TEST_SUITE_P(goals, moosefs_server_loss, testing::ValuesIn(LOSSES),
                         [](const auto& info) { return std::string(info.param.name); });

// The master SIGKILLed while a sweep runs: every open of a file waits on
// the master, whatever mfstimeout says (it bounds the chunkservers' I/O
// only), so the sweep waits for as long as the master is gone. Started
// again (mfsmaster -a, as after any crash), the master takes the clients'
// sessions back and the sweep finishes clean.
TEST(moosefs_faults, master_killed_during_a_sweep_holds_it_until_it_is_back)
{
    SKIP_UNLESS_MOOSEFS();
    moosefs_cluster mfs;
    const std::string prefix = filled_set(mfs, 2, 16);
    auto start = clock_type::now();
    cluster::background_sweep sweep(mfs.workspace(), prefix);
    ASSERT_TRUE(kit::wait_until([&] { return sweep.reading() >= 100 || sweep.done(); }, 30s, 1ms));
    ASSERT_FALSE(sweep.done()) << "the sweep ended before it reached f100";
    mfs.kill_master();
    const auto away = 2 * std::chrono::seconds(moosefs_cluster::TIMEOUT_SECONDS);
    std::this_thread::sleep_for(away);
    EXPECT_FALSE(sweep.done()) << "the sweep went on without the master: " << told(sweep.finish(1s));
    mfs.start_master();
    auto r = sweep.finish(120s);
    ASSERT_FALSE(r.timed_out);
    // A master started again with -a learns where each chunk is as the
    // chunkservers report in; a file read before its chunk is known fails
    // after mfsioretries. Such a file must be told, never passed over, and
    // it must be one the sweep reached after the master was gone.
    const auto lost = unreadable(r, prefix);
    std::printf("master killed at f100 for %lld s: the sweep took %.1f s, %zu files told unreadable\n",
                static_cast<long long>(away.count()), seconds_since(start), lost.size());
    for (int index : lost)
        EXPECT_GE(index, 100) << told(r);
    // Once the master knows the chunks again, the whole set reads back intact.
    auto again = run("sweepverify", {prefix});
    EXPECT_EQ(again.out + again.err, "") << told(again);
    EXPECT_EQ(again.status, status::OK);
}

// The commands of the README's part on MooseFS, as they are: the client it
// mounts with its options (started in the foreground, as the fixture starts
// every daemon), and the rest through a shell in the cluster's namespace,
// on that client.
TEST(moosefs_readme, commands_run_on_a_real_cluster)
{
    SKIP_UNLESS_MOOSEFS();
    auto blocks = readme_blocks("MooseFS");
    ASSERT_EQ(blocks.size(), 1u);
    moosefs_cluster::config c;
    c.clients = {};
    moosefs_cluster mfs(c);
    const std::string bin = fs::path(kit::bin("sweepfill")).parent_path().string();
    std::string mnt;
    for (const auto& line : kit::split_lines(blocks[0])) {
        const std::string command = command_of(line);
        if (command.starts_with("mfsmount ")) {
            std::vector<std::string> words;
            std::istringstream split(command);
            for (std::string w; split >> w;)
                words.push_back(w);
            ASSERT_EQ(words, (std::vector<std::string>{"mfsmount", "-o", words[2], "-H", "MASTER", "/mnt/mfs"}));
            std::vector<std::string> options;
            std::istringstream list(words[2]);
            for (std::string o; std::getline(list, o, ',');)
                options.push_back(o);
            mnt = mfs.client(mfs.add_client(options));
            continue;
        }
        ASSERT_FALSE(mnt.empty()) << "a command before the mount: " << command;
        auto r = mfs.tool({"sh", "-ec", "PATH=\"$0:$PATH\"\n" + kit::replace_all(command, "/mnt/mfs", mnt), bin});
        EXPECT_EQ(r.status, 0) << command << "\n" << told(r);
        if (command.starts_with("mfsfileinfo")) {
            EXPECT_NE(r.out.find("copy 1: 10.77.0.1"), std::string::npos) << r.out;
        }
        if (command.starts_with("mfscheckfile")) {
            EXPECT_NE(r.out.find("chunks with 1 copy:"), std::string::npos) << r.out;
        }
    }
    auto chunk = mfs.chunk_of(mnt + "/sweep/f1");
    EXPECT_EQ(chunk.copies.size(), 1u) << "goal 1";
}

} // namespace
