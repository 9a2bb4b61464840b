// A real power cut in the middle of a rewrite, on a real ext4, XFS and
// btrfs over nbdkit's volatile write cache, audited with sweepfill's
// journal. On a disk that lies about its flushes (nbdkit's fua filter
// with fuamode=discard in front of the cache) nothing the rewrite wrote
// outlives the cut, so the audit must name as lost exactly the files the journal says
// were acknowledged, each with the generation it fell back to; on an honest
// one it must name none.
#include "kit.hpp"
#include "nbd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct cut_case {
    const char* label;
    const char* type;
    bool lying;
};

void PrintTo(const cut_case& c, std::ostream* os)
{
    *os << c.label;
}

class powercut : public testing::TestWithParam<cut_case> {};

// The set is made and made durable on an honest disk; the chain is stopped
// and started again with the cache (and for a lying disk, the fua filter)
// on the same image; the rewrite at generation 2 is cut once the journal
// has 50 of its acknowledgments.
TEST_P(powercut, audit_names_exactly_the_acknowledged_writes_the_cache_lost)
{
    const cut_case& c = GetParam();
    kit::nbd_options o;
    o.type = c.type;
    if (auto why = kit::nbd_unavailable(o); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir work;
    const std::string dir = work / "chain";
    fs::create_directory(dir);
    const std::string journal = work / "journal";
    const std::string set = dir + "/mnt/s/f";
    {
        kit::nbd_disk made(dir, o);
        fs::create_directory(made / "s");
        ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--journal", journal, set, "1"}).status, 0);
    }
    o.writeback = true;
    o.fua_discard = c.lying;
    kit::nbd_disk disk(dir, o);
    kit::result fill;
    std::thread rewrite([&] {
        fill = kit::run_kit("sweepfill", {"--stamp", "--generation", "2", "--journal", journal, set, "1"});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto rewriting = [&] { return kit::read_file(journal).find("\nrun rewrite ") != std::string::npos; };
    while ((!rewriting() || kit::journal_acknowledged(journal).size() < 50) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    disk.cut();
    rewrite.join();
    // Cut before its end, the rewrite stopped at a file it could not make
    // durable.
    ASSERT_EQ(fill.status, 2) << fill.err;
    // The file system of before the cut, lazily unmounted, may hold its
    // device a while longer: XFS refuses the same file system's mount as a
    // duplicate UUID until it lets go, up to 15 seconds when it shut down
    // on the dead device.
    for (int tries = 1;; ++tries) {
        try {
            disk.restart();
            break;
        } catch (const std::runtime_error&) {
            if (tries == 60)
                throw;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    const std::vector<int> acked = kit::journal_acknowledged(journal);
    ASSERT_GE(acked.size(), 50u);
    ASSERT_LT(acked.size(), 1000u);
    for (std::size_t i = 0; i < acked.size(); ++i)
        ASSERT_EQ(acked[i], static_cast<int>(i));
    std::string want;
    if (c.lying)
        for (int i : acked)
            want += set + std::to_string(i) + ": acknowledged write lost: bad block 0 (1): stale, generation 1 of 2\n";
    const std::size_t lost = c.lying ? acked.size() : 0;
    const std::string n = std::to_string(lost);
    auto audit = kit::run_kit("sweepaudit", {"--journal", journal, set});
    const std::size_t end = audit.out.rfind("sweepaudit: ");
    ASSERT_NE(end, std::string::npos) << audit.out << audit.err;
    EXPECT_EQ(audit.out.substr(0, end), want);
    const std::string summary = audit.out.substr(end);
    EXPECT_NE(summary.find("; journal: 1000 files acknowledged, 0 not (0 missing), " + n + " acknowledged block" +
                           (lost == 1 ? "" : "s") + " lost in " + n + " file" + (lost == 1 ? "" : "s") + ", "),
              std::string::npos)
        << summary;
    EXPECT_EQ(audit.err, "");
    EXPECT_EQ(audit.status, c.lying ? 8 : 0);
}

INSTANTIATE_TEST_SUITE_P(disks, powercut,
                         testing::Values(cut_case{"ext4_lying", "ext4", true}, cut_case{"xfs_lying", "xfs", true},
                                         cut_case{"btrfs_lying", "btrfs", true},
                                         cut_case{"ext4_honest", "ext4", false}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
