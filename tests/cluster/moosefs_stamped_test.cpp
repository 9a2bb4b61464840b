// A stamped set on a real MooseFS with goal 2, each chunk on both of two
// chunkservers: chunkserver 1 is stopped, the set rewritten at generation
// 2 on the other, which is then stopped while chunkserver 1, with only the
// copies generation 1 wrote, comes back. Every read must then give
// generation 2 or fail; a block of generation 1 would be MooseFS serving a
// copy it knows is old.
#include "kit.hpp"
#include "moosefs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

constexpr int AUDITED = 20;

TEST(moosefs_stamped, a_chunkserver_back_with_old_copies_never_serves_the_old_generation)
{
    if (auto why = moosefs_cluster::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    moosefs_cluster::config c;
    c.chunkservers = 2;
    c.clients = {{}, {"mfstimeout=2"}};
    moosefs_cluster mfs(c);
    const std::string dir = mfs.client(1) + "/set";
    std::filesystem::create_directory(dir);
    mfs.set_goal(dir, 2);
    auto r = kit::run_kit("sweepfill", {"--stamp", dir + "/f", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string prefix = mfs.client(2) + "/set/f";
    ASSERT_EQ(mfs.chunk_of(prefix + "0").copies, (std::vector<int>{1, 2}));

    mfs.stop_chunkserver(1);
    r = kit::run_kit("sweepfill", {"--stamp", "--generation", "2", dir + "/f", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    mfs.stop_chunkserver(2);
    mfs.start_chunkserver(1);

    // Client 2 never read the set: what it reads comes from chunkserver 1.
    r = kit::run_kit("sweepaudit", {"--generation", "2", "--files", std::to_string(AUDITED), prefix});
    int unreadable = 0;
    const auto lines = kit::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const bool failed = lines[i].find(": unreadable block") != std::string::npos ||
                            lines[i].find(": open error: ") != std::string::npos;
        unreadable += failed;
        EXPECT_TRUE(failed) << "MooseFS served a copy it knows is old, the file system's fault: " << lines[i];
    }
    std::printf("with only the old copies on line, %d of %d files failed to read, none read old; first: %s\n",
                unreadable, AUDITED, lines.front().c_str());

    mfs.start_chunkserver(2);
    r = kit::run_kit("sweepaudit", {"--generation", "2", "--files", std::to_string(AUDITED), prefix});
    EXPECT_EQ(kit::split_lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
