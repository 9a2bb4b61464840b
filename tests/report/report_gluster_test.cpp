// sweepreport on the audits of three clients of a real GlusterFS replica-3
// volume, each reading another brick, after a block changed on one brick
// behind GlusterFS's back: the report names exactly the client that reads
// that brick, and no other.
#include "gluster.hpp"
#include "kit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ReportGluster, NamesExactlyTheClientThatReadsTheChangedBrick)
{
    if (auto why = gluster_volume::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    gluster_volume volume(gluster_volume::config{gluster_volume::layout::replica3, 1});
    for (int i = 0; i < 10; ++i)
        kit::write_patterned(volume.client(1) + "/f" + std::to_string(i), 4);
    kit::result changed = kit::run_kit("corrupt", {volume.brick(2) + "/f7", "2"});
    ASSERT_EQ(changed.status, 0) << changed.err;

    // Every brick is local here: without choose-local off, each client would
    // read the first; each reader then reads the brick its own option names.
    volume.set("cluster.choose-local", "off");
    kit::temp_dir dir;
    std::vector<std::string> logs;
    for (int brick = 1; brick <= 3; ++brick) {
        int k = volume.add_client({"--xlator-option=" + volume.name() +
                                   "-replicate-0.read-subvolume-index=" + std::to_string(brick - 1)});
        kit::run_options to_log;
        logs.push_back(dir / ("reads-brick" + std::to_string(brick) + ".json"));
        to_log.stdout_path = logs.back();
        kit::result audit =
            kit::run_kit("sweepaudit", {"--json", "--files", "10", volume.client(k) + "/f"}, to_log);
        EXPECT_EQ(audit.status, brick == 2 ? 5 : 0) << "brick " << brick << ": " << audit.err;
    }

    kit::result r = kit::run_kit("sweepreport", logs);
    EXPECT_EQ(
        r.out,
        "reads-brick1: 10 names, 10 files read, 40 blocks, 0 bad blocks, 0 unreadable blocks, 0 findings\n"
        "reads-brick2: 10 names, 10 files read, 40 blocks, 1 bad block, 0 unreadable blocks, 1 finding\n"
        "reads-brick3: 10 names, 10 files read, 40 blocks, 0 bad blocks, 0 unreadable blocks, 0 findings\n"
        "seen by all 3: 0 findings\n"
        "seen by 1 of 3: reads-brick2: bad block 2 (1): marker: file 7\n"
        "sweepreport: 3 clients, 1 finding (0 seen by all, 1 by some): the clients disagree\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 7);
}

} // namespace
