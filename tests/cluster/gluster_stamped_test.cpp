// A stamped set across the clients of a real GlusterFS volume with its
// client caches kept for a minute: one client rewrites the set at
// generation 2, and what another client's caches still serve is named by
// its audit as what it is, generation 1 of 2; after sweepdrop the audit of
// that client is clean. Where those caches hold an old file 0 alone, the
// audit with no generation given still holds the set to generation 2.
#include "gluster.hpp"
#include "kit.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>

namespace {

// The caches that hid damage before: md-cache and the kernel's pages for
// a minute. quick-read off, as sweepdrop cannot reach its copies.
const gluster_volume::config CACHED{gluster_volume::layout::distribute, 2,
                                    {{"performance.md-cache-timeout", "60"},
                                     {"performance.qr-cache-timeout", "60"},
                                     {"performance.quick-read", "off"}}};

// Client 1 writes a stamped set, client 2 audits the first `read` of its
// files (a --files value), and client 1 then rewrites the set at
// generation 2.
class gluster_stamped : public testing::Test {
  protected:
    void SetUp() override
    {
        if (auto why = gluster_volume::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        volume.emplace(CACHED);
        std::filesystem::create_directory(volume->client(1) + "/set");
        writer = volume->client(1) + "/set/f";
        reader = volume->client(2) + "/set/f";
    }

    void rewrite_after_a_read(const std::string& read) const
    {
        auto r = kit::run_kit("sweepfill", {"--stamp", writer, "4"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = kit::run_kit("sweepaudit", {"--files", read, reader});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = kit::run_kit("sweepfill", {"--stamp", "--generation", "2", writer, "4"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::optional<gluster_volume> volume;
    std::string writer, reader;
};

TEST_F(gluster_stamped, a_client_cache_serves_the_old_generation_and_the_audit_names_it_stale)
{
    ASSERT_NO_FATAL_FAILURE(rewrite_after_a_read("1000"));
    // Every finding is a stale block, and no other cause: what the reader's
    // caches hold is the set as generation 1 wrote it.
    auto r = kit::run_kit("sweepaudit", {"--generation", "2", reader});
    static const std::regex stale(R"(^.*/set/f\d+: bad blocks? \d+(-\d+)? \(\d+\): stale, generation 1 of 2$)");
    const auto lines = kit::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    int stale_files = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], stale)) << lines[i];
        ++stale_files;
    }
    EXPECT_NE(lines.back().find("; stamped set "), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(", generation 2 expected (given)"), std::string::npos) << lines.back();
    EXPECT_EQ(r.err, "");
    std::printf("client 2's caches served generation 1 in %d findings of its audit\n", stale_files);

    r = kit::run_kit("sweepdrop", {reader});
    EXPECT_EQ(r.status, 0) << r.err;
    r = kit::run_kit("sweepaudit", {"--generation", "2", reader});
    EXPECT_EQ(kit::split_lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Client 2 read file 0 alone before the rewrite: its caches serve that
// file old and the rest of the set fresh. The generation expected is the
// highest of the first blocks, not file 0's, so file 0 alone is named.
TEST_F(gluster_stamped, a_client_cache_of_an_old_file_0_alone_does_not_hold_the_set_back)
{
    ASSERT_NO_FATAL_FAILURE(rewrite_after_a_read("1"));

    auto r = kit::run_kit("sweepaudit", {reader});
    const auto lines = kit::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    // The fixture's point: the client's cache served the old file 0.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], reader + "0: bad blocks 0-3 (4): stale, generation 1 of 2");
    static const std::regex taken(R"(.*: 1000 names, 1000 files read, 4000 blocks, 4 bad blocks, 0 unreadable )"
                                  R"(blocks, 1 finding; stamped set [0-9a-f]{16}, generation 2 expected \(file 1 )"
                                  R"(block 0's\)$)");
    EXPECT_TRUE(std::regex_match(lines[1], taken)) << lines[1];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

} // namespace
