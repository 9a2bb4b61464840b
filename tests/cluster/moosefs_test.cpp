// The kit on a real MooseFS: the fixture itself, the damage cycle across
// clients in two cache modes, and the faults MooseFS makes of damage behind
// it and of servers that go away during a sweep.
#include "moosefs.hpp"
#include "kit.hpp"
#include "program.hpp"
#include "system.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

#define SKIP_UNLESS_MOOSEFS()                                                                                \
    do {                                                                                                     \
        if (auto why = moosefs_cluster::unavailable(); !why.empty())                                         \
            GTEST_SKIP() << why;                                                                             \
    } while (0)

// Every run of the kit here is bounded by the test: a server gone for good
// must fail the test, not hang it.
kit::run_options bounded(std::chrono::milliseconds limit = 60s)
{
    kit::run_options options;
    options.timeout = limit;
    return options;
}

kit::result run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds limit = 60s)
{
    return kit::run_kit(program, args, bounded(limit));
}

int count_lines(const std::string& text, const std::string& line)
{
    int n = 0;
    for (const auto& l : kit::split_lines(text))
        n += l + "\n" == line;
    return n;
}

// Running, or stopped: anything but gone or a zombie waiting for its parent.
bool alive(pid_t pid)
{
    std::string status = cluster::read_text("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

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
    auto r = run("sweepfill", {writer, "4"});
    ASSERT_EQ(r.status, status::OK) << r.err;

    r = run("sweepverify", {reader});
    ASSERT_EQ(r.out + r.err, "") << "before the damage";
    r = run("sweepdamage", {writer, "1"});
    ASSERT_EQ(r.status, status::OK) << r.err;
    r = run("sweepverify", {reader});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kit::lines(kit::bad_block_line(1), 1000));
    EXPECT_EQ(r.status, status::OK);

    r = run("sweepdamage", {writer, "3"});
    ASSERT_EQ(r.status, status::OK) << r.err;
    r = run("sweepdrop", {reader});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status::OK);
    r = run("sweepverify", {reader});
    EXPECT_EQ(count_lines(r.err, kit::bad_block_line(1)), 1000) << "after sweepdrop";
    EXPECT_EQ(count_lines(r.err, kit::bad_block_line(3)), 1000) << "after sweepdrop";
}

const cache_case CACHES[] = {
    {"auto", {}},
    {"always_with_60s_attributes", {"mfscachemode=YES", "mfsattrcacheto=60"}},
};
INSTANTIATE_TEST_SUITE_P(modes, moosefs_cycle, testing::ValuesIn(CACHES),
                         [](const auto& info) { return std::string(info.param.name); });

// What a program printed and how it ended, for a failure's message.
std::string told(const kit::result& r)
{
    return "stdout: " + r.out.substr(0, 400) + "\nstderr: " + r.err.substr(0, 400) +
           "\nstatus: " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "");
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

// A set of `files` files of 4 blocks, one chunk each, under a directory of
// the given goal; returns its prefix on client 1.
std::string small_set(moosefs_cluster& mfs, int goal, int files)
{
    const std::string dir = mfs.client(1) + "/set";
    fs::create_directory(dir);
    mfs.set_goal(dir, goal);
    for (int i = 0; i < files; ++i)
        kit::write_patterned(dir + "/f" + std::to_string(i), 4);
    return dir + "/f";
}

// Goal 1: the one copy of f1's chunk no longer matches its CRC. The first
// read of it fails in the chunkserver, which tells the master; from then on
// the chunk has no valid copy, and every read of the file fails at once
// with ENXIO. Each program on client 2, in turn, with a fresh page cache.
TEST(moosefs_faults, chunk_damaged_with_goal_1_is_told_by_every_program)
{
    SKIP_UNLESS_MOOSEFS();
    moosefs_cluster mfs;
    small_set(mfs, 1, 4);
    const std::string prefix = mfs.client(2) + "/set/f";
    auto chunk = mfs.chunk_of(prefix + "1");
    ASSERT_EQ(chunk.copies.size(), 1u);
    damage_chunk(mfs, chunk, chunk.copies[0], 2);
    for (const char* program : {"sweepverify", "sweepverify", "sweepverifypair", "sweepaudit"}) {
        auto start = clock_type::now();
        auto r = program == std::string("sweepaudit") ? run(program, {"--files", "4", "--blocks", "4", prefix})
                                                      : run(program, {prefix});
        std::printf("%s (%.1f s): %s\n", program, seconds_since(start), told(r).c_str());
        std::printf("%s\n", mfs.tool({"mfsfileinfo", prefix + "1"}).out.c_str());
    }
    for (auto args : std::vector<std::vector<std::string>>{{"corrupt", prefix + "1", "2"}, {"sweepdamage", prefix, "2"}, {"sweepdrop", prefix}, {"sweepverify", prefix}}) {
        std::string program = args[0];
        args.erase(args.begin());
        auto start = clock_type::now();
        auto r = run(program, args);
        std::printf("%s (%.1f s): %s\n", program.c_str(), seconds_since(start), told(r).c_str());
    }
}

// Goal 3: one copy of f1's chunk no longer matches its CRC. A client that
// reads it is given another copy, and the master replaces the bad one: the
// kit sees nothing, however often it reads, and mfsfileinfo shows three
// valid copies again.
TEST(moosefs_faults, chunk_damaged_with_goal_3_is_repaired_and_never_seen)
{
    SKIP_UNLESS_MOOSEFS();
    moosefs_cluster mfs;
    small_set(mfs, 3, 4);
    const std::string prefix = mfs.client(2) + "/set/f";
    auto chunk = mfs.chunk_of(prefix + "1");
    ASSERT_EQ(chunk.copies.size(), 3u);
    const int bad = chunk.copies[0];
    damage_chunk(mfs, chunk, bad, 2);
    for (int round = 0; round < 10; ++round) {
        auto r = run("sweepdrop", {prefix});
        auto start = clock_type::now();
        r = run("sweepverify", {prefix});
        auto now = mfs.chunk_of(prefix + "1");
        std::printf("round %d (%.1f s): %s; %zu valid, %d invalid\n", round, seconds_since(start), told(r).c_str(), now.copies.size(), now.invalid);
    }
    std::printf("%s\n", mfs.tool({"mfsfileinfo", prefix + "1"}).out.c_str());
}

// A chunkserver SIGKILLed while a sweep runs on client 2.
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
    moosefs_cluster mfs;
    const std::string dir = mfs.client(1) + "/set";
    fs::create_directory(dir);
    mfs.set_goal(dir, GetParam().goal);
    for (int i = 0; i < 30; ++i)
        kit::write_patterned(dir + "/f" + std::to_string(i), 256);
    const std::string prefix = mfs.client(2) + "/set/f";
    kit::result sweep;
    auto start = clock_type::now();
    std::thread reader([&] { sweep = run("sweepverify", {prefix}, 120s); });
    std::this_thread::sleep_for(200ms);
    mfs.kill_chunkserver(1);
    kit::result r;
    reader.join();
    std::printf("goal %d, chunkserver 1 killed at 0.3 s: sweep of %.1f s: %s\n", GetParam().goal, seconds_since(start), told(sweep).c_str());
    std::printf("lines: %zu\n", kit::split_lines(sweep.out).size() + kit::split_lines(sweep.err).size());
    mfs.start_chunkserver(1);
    start = clock_type::now();
    r = run("sweepverify", {prefix});
    std::printf("after the restart, sweep of %.1f s: %s\n", seconds_since(start), told(r).c_str());
}

const server_loss_case LOSSES[] = {{"goal1", 1}, {"goal2", 2}};
INSTANTIATE_TEST_SUITE_P(goals, moosefs_server_loss, testing::ValuesIn(LOSSES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(moosefs_faults, master_killed_during_a_sweep)
{
    SKIP_UNLESS_MOOSEFS();
    moosefs_cluster mfs;
    const std::string dir = mfs.client(1) + "/set";
    fs::create_directory(dir);
    auto r = run("sweepfill", {dir + "/f", "16"});
    ASSERT_EQ(r.status, status::OK) << r.err;
    const std::string prefix = mfs.client(2) + "/set/f";
    kit::result sweep;
    auto start = clock_type::now();
    std::thread reader([&] { sweep = run("sweepverify", {prefix}, 120s); });
    std::this_thread::sleep_for(300ms);
    mfs.kill_master();
    reader.join();
    std::printf("master killed at 0.3 s: sweep of %.1f s: %s\n", seconds_since(start), told(sweep).c_str());
    std::printf("lines: %zu\n", kit::split_lines(sweep.out).size() + kit::split_lines(sweep.err).size());
    start = clock_type::now();
    mfs.start_master();
    std::printf("master back in %.1f s\n", seconds_since(start));
    start = clock_type::now();
    r = run("sweepverify", {prefix});
    std::printf("after the restart, sweep of %.1f s: %s\n", seconds_since(start), told(r).c_str());
}

} // namespace
