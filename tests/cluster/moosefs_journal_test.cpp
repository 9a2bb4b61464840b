// A chunkserver of a real MooseFS SIGKILLed in the middle of a stamped
// set's rewrite at generation 2 with sweepfill's journal, then the set
// audited with that journal. With goal 2 the other copy carries every
// acknowledged write: the audit finds none lost, with the killed server down
// and once it is back with its old copies. With goal 1 what only the killed
// server held is unreadable while it is down, which MooseFS allows; once
// it is back, every acknowledged write reads back, and none reads old.
#include "kit.hpp"
#include "moosefs.hpp"
#include "runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cluster::run;
using cluster::told;

struct goal_case {
    const char* name;
    int goal;
};

void PrintTo(const goal_case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr std::size_t ACKS_AT_THE_KILL = 100;
constexpr int AUDITED_DOWN = 20;

// The acknowledged blocks lost, as the audit's summary counts them.
std::string lost_in(const kit::result& audit)
{
    const auto journal = audit.out.rfind("; journal: ");
    const auto end = audit.out.find(" acknowledged block", journal);
    if (journal == std::string::npos || end == std::string::npos)
        return "no journal summary";
    const auto count = audit.out.rfind(", ", end) + 2;
    return audit.out.substr(count, end - count);
}

class moosefs_journal : public testing::TestWithParam<goal_case> {};

TEST_P(moosefs_journal, chunkserver_killed_in_a_rewrite_loses_no_acknowledged_write)
{
    if (auto why = moosefs_cluster::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const int goal = GetParam().goal;
    moosefs_cluster::config c;
    c.chunkservers = 2;
    c.clients = {{}, {"mfstimeout=2"}};
    moosefs_cluster mfs(c);
    kit::temp_dir local;
    const std::string journal = local / "journal";
    const std::string dir = mfs.client(1) + "/set";
    std::filesystem::create_directory(dir);
    mfs.set_goal(dir, goal);
    auto r = run("sweepfill", {"--stamp", "--journal", journal, dir + "/f", "4"}, 300s);
    ASSERT_EQ(r.status, 0) << told(r);

    kit::result fill;
    std::thread rewrite([&] {
        fill = run("sweepfill", {"--stamp", "--generation", "2", "--journal", journal, dir + "/f", "4"}, 300s);
    });
    auto rewriting = [&] { return kit::read_file(journal).find("\nrun rewrite ") != std::string::npos; };
    const bool reached = kit::wait_until(
        [&] { return rewriting() && kit::journal_acknowledged(journal).size() >= ACKS_AT_THE_KILL; }, 120s, 1ms);
    const pid_t killed = mfs.chunkserver_pid(1);
    mfs.kill_chunkserver(1);
    rewrite.join();
    ASSERT_TRUE(reached) << told(fill);
    const std::size_t at_kill = ACKS_AT_THE_KILL;
    const std::size_t acked = kit::journal_acknowledged(journal).size();

    // Client 2 never read the set: what it reads comes from the servers.
    const std::string prefix = mfs.client(2) + "/set/f";
    // With one copy, each file on the killed server costs the client its
    // time-out: the first files only, every one acknowledged at generation 2.
    std::vector<std::string> audit_down{"--journal", journal, prefix};
    if (goal == 1)
        audit_down.insert(audit_down.begin(), {"--files", std::to_string(AUDITED_DOWN)});
    auto down = run("sweepaudit", audit_down, 300s);
    mfs.start_chunkserver(1);
    auto back = run("sweepaudit", {"--journal", journal, prefix}, 300s);
    std::printf("goal %d: chunkserver %d SIGKILLed after %zu acknowledgments of the rewrite; it ended with "
                "status %d, %zu acknowledged; audit with the server down: status %d, %s acknowledged blocks "
                "lost, %zu lines; back: status %d, %s lost\n",
                goal, static_cast<int>(killed), at_kill, fill.status, acked, down.status, lost_in(down).c_str(),
                kit::split_lines(down.out).size(), back.status, lost_in(back).c_str());

    if (goal == 2) {
        EXPECT_EQ(fill.status, 0) << told(fill);
        EXPECT_EQ(acked, 1000u);
        EXPECT_EQ(down.status, 0) << told(down);
        EXPECT_EQ(lost_in(down), "0") << down.out;
    } else {
        // What only the killed server held cannot be read: unreadable or not
        // opened, never another finding, never an acknowledged write lost.
        const auto lines = kit::split_lines(down.out);
        ASSERT_FALSE(lines.empty());
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_TRUE(lines[i].find(": unreadable block") != std::string::npos ||
                        lines[i].find(": open error: ") != std::string::npos)
                << lines[i];
        EXPECT_EQ(lost_in(down), "0") << down.out;
        EXPECT_EQ(down.status, lines.size() > 1 ? 5 : 0) << told(down);
    }
    // Back with the copies it held at the kill, the server serves none of
    // them where a newer one was acknowledged; the file cut in its rewrite
    // may hold either generation, block by block.
    EXPECT_EQ(back.status, 0) << told(back);
    EXPECT_EQ(lost_in(back), "0") << back.out;
    EXPECT_EQ(back.err, "");
}

const goal_case GOALS[] = {{"goal2", 2}, {"goal1", 1}};
INSTANTIATE_TEST_SUITE_P(copies, moosefs_journal, testing::ValuesIn(GOALS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
