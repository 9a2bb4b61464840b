// Every flush point of one short run, rebuilt from the write log of
// tools/nbd/writelog.c and audited with the journal records durable before
// it (tools/powercut --replay): none loses an acknowledged write. Held to
// the whole run's journal instead (--ahead), the same points must name
// acknowledged writes lost: the replay can fail.
#include "kit.hpp"
#include "nbd.hpp"
#include "system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string POWERCUT = SWEEPKIT_SOURCE_DIR "/tools/powercut";

struct phase_figures {
    int points = -1, acked = -1, held = -1, lost = -1, findings = -1, statuses = -1, unmounted = -1;
};

phase_figures figures_of(const std::string& out, const std::string& phase)
{
    static const std::regex line(R"(^ext4 +(\w+) +(\d+) flush points, +\d+ before the run's first record, +(\d+) )"
                                 R"(acknowledged at the cut, +(\d+) held at most at a point, +(\d+) acknowledged )"
                                 R"(blocks lost, +(\d+) findings, +(\d+) non-zero statuses, (\d+) not mounted$)");
    phase_figures f;
    for (const auto& l : kit::split_lines(out)) {
        std::smatch m;
        if (std::regex_match(l, m, line) && m[1] == phase) {
            f = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                 std::stoi(m[6]), std::stoi(m[7]), std::stoi(m[8])};
        }
    }
    return f;
}

kit::result replay(bool ahead)
{
    std::vector<std::string> argv{POWERCUT, "--replay", "--files", "3", "--fs", "ext4", "--bin",
                                  kit::bin("sweepfill").substr(0, kit::bin("sweepfill").rfind('/'))};
    if (ahead)
        argv.insert(argv.begin() + 2, "--ahead");
    kit::run_options o;
    o.timeout = std::chrono::seconds(240);
    return kit::run(argv, o);
}

TEST(replay, no_flush_point_of_a_run_loses_an_acknowledged_write)
{
    kit::nbd_options o;
    if (auto why = kit::nbd_unavailable(o); !why.empty())
        GTEST_SKIP() << why;
    if (!kit::on_path("jq"))
        GTEST_SKIP() << "no jq on PATH (tools/deps --bench)";
    auto r = replay(false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* phase : {"new", "rewrite"}) {
        const phase_figures f = figures_of(r.out, phase);
        EXPECT_GT(f.points, 3) << phase << "\n" << r.out;
        EXPECT_GE(f.acked, 3) << phase;
        EXPECT_EQ(f.lost, 0) << phase << "\n" << r.out;
        EXPECT_EQ(f.findings, 0) << phase;
        EXPECT_EQ(f.statuses, 0) << phase;
        EXPECT_EQ(f.unmounted, 0) << phase;
    }
    // The last points come after the last record: a new set's are held to
    // every acknowledgment of the run.
    const phase_figures made = figures_of(r.out, "new");
    EXPECT_EQ(made.held, made.acked) << r.out;

    r = replay(true);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* phase : {"new", "rewrite"}) {
        const phase_figures f = figures_of(r.out, phase);
        EXPECT_GT(f.lost, 0) << phase << "\n" << r.out;
        EXPECT_GT(f.statuses, 0) << phase << "\n" << r.out;
    }
}

} // namespace
