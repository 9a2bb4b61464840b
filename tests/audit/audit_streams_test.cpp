// sweepaudit --streams N asks for the files ahead to be read meanwhile; what
// it says of a set must not change by a byte. One damaged set on the eiofs
// fixture holds every cause of bad block, missing names, special files, a
// file cut short at open, and blocks that fail with a real EIO (which a
// hint's read ahead meets first): one stream and sixteen give the same
// findings, in the same order, the same summary and the same status.
#include "audit.hpp"
#include "eio_mount.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int FILES = 40;
constexpr std::int64_t BLOCKS = 8;

std::string block_of(std::int32_t value)
{
    return kit::patterned_bytes(1, value);
}

// The audit in mode with no --streams, with one and with sixteen.
std::vector<kit::result> audits(const std::vector<std::string>& mode, const std::string& prefix)
{
    std::vector<kit::result> runs;
    for (const char* streams : {"", "1", "16"}) {
        std::vector<std::string> args = mode;
        if (*streams != '\0')
            args.insert(args.end(), {"--streams", streams});
        args.push_back(prefix);
        // From a cold cache, so that the reads ahead are what serves the audit.
        (void)kit::run_kit("sweepdrop", {prefix});
        runs.push_back(kit::run_kit("sweepaudit", args));
    }
    return runs;
}

void expect_alike(const std::vector<kit::result>& runs)
{
    for (std::size_t k = 1; k < runs.size(); ++k) {
        EXPECT_EQ(runs[k].out, runs[0].out);
        EXPECT_EQ(runs[k].err, runs[0].err);
        EXPECT_EQ(runs[k].status, runs[0].status);
    }
}

class AuditStreams : public testing::Test {
  protected:
    void SetUp() override
    {
        if (auto why = eio_mount::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        for (int j = 0; j < FILES; ++j)
            kit::write_patterned(backing / name(j), BLOCKS);
        kit::mark_block(backing / name(1), 2);
        kit::mark_block(backing / name(1), 3);
        kit::write_at(backing / name(2), 4096, block_of(0));                   // zeros
        kit::write_at(backing / name(3), 4096, block_of(-3) + block_of(-2));   // misplaced
        kit::poke_word(backing / name(4), 1024 + 7, 1 ^ 0x3);                  // bitflips
        kit::write_at(backing / name(5), 2 * 4096 + 3 * 512, std::string(512, '\xee')); // torn
        kit::poke_word(backing / name(6), 3 * 1024 + 5, 3 + 1000);             // other
        std::filesystem::remove(backing / name(7));
        std::filesystem::remove(backing / name(8));
        if (::mkfifo((backing / name(8)).c_str(), 0644) != 0)
            throw std::runtime_error("mkfifo");
        std::filesystem::remove(backing / name(9));
        std::filesystem::create_directory(backing / name(9));
        std::filesystem::resize_file(backing / name(10), 10000);
        std::filesystem::resize_file(backing / name(11), 2 * 4096);
        std::filesystem::remove(backing / name(12));
        kit::make_socket(backing / name(12));
        std::filesystem::remove(backing / name(13));
        if (::mknod((backing / name(13)).c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0)
            throw std::runtime_error("mknod");
        std::filesystem::remove(backing / name(20));
        kit::mark_block(backing / name(30), 5);
        kit::mark_block(backing / name(FILES - 1), BLOCKS - 1);
    }

    static std::string name(int j)
    {
        std::string n = std::to_string(j);
        return n.insert(0, 1, 'f');
    }

    kit::temp_dir backing;
};

TEST_F(AuditStreams, SixteenStreamsSayWordForWordWhatOneSays)
{
    eio_mount mount(backing.path(), {{"f14", 3}, {"f30", 0}, {"f30", 1}, {"f15", 2, 0, eio_action::eof}});
    const std::string prefix = mount / "f";
    const std::vector<std::vector<std::string>> modes = {{}, {"--json"}, {"--files", "20", "--blocks", "8"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(testing::PrintToString(mode));
        const std::vector<kit::result> runs = audits(mode, prefix);
        const kit::result& one = runs[0];
        EXPECT_EQ(one.status, 5);
        EXPECT_EQ(one.err, "");
        // The set shows what it was made to show.
        if (mode.empty()) {
            for (const char* told : {"f14: unreadable block 3 (1): EIO", "f30: unreadable blocks 0-1 (2): EIO",
                                     "f30: bad block 5 (1): marker", "f1: bad blocks 2-3 (2): marker", "zeros",
                                     "misplaced", "bitflips", "torn", "other", "f7: missing", "f20: missing",
                                     "special file: fifo", "special file: directory", "special file: socket",
                                     "f15: read ended early", "f10: size 10000 bytes: not whole blocks",
                                     "f11: length 2 blocks: expected 8", "f39: bad block 7 (1): marker"})
                EXPECT_NE(one.out.find(told), std::string::npos) << told;
        }
        expect_alike(runs);
    }
}

} // namespace

// A stamped set rewritten at generation 2 with the journal, then damaged as
// a cut would leave it: a block of generation 1 back in place, a patterned
// block where a stamped one was, a file gone, a temporary file left. With
// the journal, with --generation and with neither, sixteen streams say what
// one says.
TEST(AuditStreamsStamped, SixteenStreamsSayWordForWordWhatOneSays)
{
    kit::temp_dir work;
    const std::string set = work / "f";
    const std::string j = work / "journal";
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--journal", j, set, "4"}).status, 0);
    const std::string old = kit::read_file(set + "3");
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--generation", "2", "--journal", j, set, "4"}).status, 0);
    kit::write_at(set + "3", 4096, old.substr(4096, 4096));
    kit::write_at(set + "5", 2 * 4096, block_of(2));
    std::filesystem::remove(set + "7");
    kit::write_file(set + "12.4242.partial", "");
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--json"}, {"--generation", "1"}, {"--journal", j}, {"--json", "--journal", j}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(testing::PrintToString(mode));
        const std::vector<kit::result> runs = audits(mode, set);
        const kit::result& one = runs[0];
        const bool journal = std::find(mode.begin(), mode.end(), "--journal") != mode.end();
        EXPECT_EQ(one.status, journal ? 8 : 5);
        EXPECT_EQ(one.err, "");
        if (mode.empty()) {
            for (const char* told : {"f3: bad block 1 (1): stale, generation 1 of 2", "f7: missing"})
                EXPECT_NE(one.out.find(told), std::string::npos) << told << "\n" << one.out;
        }
        if (mode.size() == 2 && journal) {
            for (const char* told : {"f3: acknowledged write lost: bad block 1 (1): stale, generation 1 of 2",
                                     "f7: acknowledged write lost: missing", "f12.4242.partial"})
                EXPECT_NE(one.out.find(told), std::string::npos) << told << "\n" << one.out;
        }
        expect_alike(runs);
    }
}

// With streams, the first blocks that give a stamped set its generation are
// read by that many readers at once; what the audit makes of them must not
// change. f0's first block lost its rewrite (the generation comes from
// f1's), f5's fails the first read of it and serves the next (told as
// intermittent, not hidden by the early read), f9's never reads. A fresh
// mount for each run, so that each meets the failing read once.
TEST(AuditStreamsStamped, FirstBlocksReadAtOnceSayWhatOneReaderSays)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir backing;
    const std::string set = backing / "f";
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", set, "4"}).status, 0);
    const std::string old = kit::read_file(set + "0");
    ASSERT_EQ(kit::run_kit("sweepfill", {"--stamp", "--generation", "2", set, "4"}).status, 0);
    kit::write_at(set + "0", 0, old.substr(0, 4096));
    std::vector<kit::result> runs;
    for (const char* streams : {"1", "16"}) {
        eio_mount mount(backing.path(), {{"f5", 0, EIO, eio_action::once}, {"f9", 0}});
        runs.push_back(kit::run_kit("sweepaudit", {"--streams", streams, mount / "f"}));
        // Each run has a mount point of its own.
        for (std::size_t at; (at = runs.back().out.find(mount.path())) != std::string::npos;)
            runs.back().out.replace(at, mount.path().size(), "MOUNT");
        for (const char* told : {"f0: bad block 0 (1): stale, generation 1 of 2", "f5: intermittent read error",
                                 "f9: unreadable block 0 (1)", "generation 2 expected (file 1 block 0's)"})
            EXPECT_NE(runs.back().out.find(told), std::string::npos) << streams << ": " << told << "\n"
                                                                     << runs.back().out;
    }
    EXPECT_EQ(runs[0].status, 5);
    expect_alike(runs);
}

// A read that fails once and then serves is the storage failing: with
// streams, a reader ahead may be the one to meet it, and the audit must
// still tell it, as one stream tells its own. f5 fails the first read of
// its block 70 (in its second read of 256 KiB), f12 of its block 3; a fresh
// mount for each run.
TEST(AuditStreamsIntermittent, AReadAheadThatFailedOnceIsTold)
{
    if (auto why = eio_mount::unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kit::temp_dir backing;
    for (int j = 0; j < 30; ++j)
        kit::write_patterned(backing / std::to_string(j).insert(0, 1, 'f'), 100);
    std::vector<kit::result> runs;
    for (const char* streams : {"1", "16"}) {
        eio_mount mount(backing.path(), {{"f5", 70, EIO, eio_action::once}, {"f12", 3, EIO, eio_action::once}});
        runs.push_back(kit::run_kit("sweepaudit", {"--streams", streams, "--files", "30", mount / "f"}));
        for (std::size_t at; (at = runs.back().out.find(mount.path())) != std::string::npos;)
            runs.back().out.replace(at, mount.path().size(), "MOUNT");
        for (const char* told : {"MOUNT/f5: intermittent read error, blocks 64-99 (36)",
                                 "MOUNT/f12: intermittent read error, blocks 0-63 (64)"})
            EXPECT_NE(runs.back().out.find(told), std::string::npos) << streams << ": " << told << "\n"
                                                                     << runs.back().out;
    }
    EXPECT_EQ(runs[0].status, 5);
    expect_alike(runs);
}

// Each name is opened once, whatever the streams: the readers ahead hand
// the audit the descriptor they opened, for on a file system whose every
// open waits on a server (CephFS, NFS, MooseFS) a second open is one more
// wait a file for the audit. inotify tells every open in the directory,
// by the name opened; a FIFO of the set is opened by the walk alone.
class AuditStreamsOpens : public testing::TestWithParam<const char*> {};

TEST_P(AuditStreamsOpens, EveryNameIsOpenedOnce)
{
    constexpr int NAMES = 200;
    kit::temp_dir dir;
    for (int j = 0; j < NAMES; ++j)
        if (j != 7)
            kit::write_patterned(dir / std::to_string(j).insert(0, 1, 'f'), 4);
    ASSERT_EQ(::mkfifo((dir / "f7").c_str(), 0644), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);

    kit::result r = kit::run_kit("sweepaudit", {"--streams", GetParam(), "--files", std::to_string(NAMES), dir / "f"});
    EXPECT_EQ(r.status, 5) << r.err; // the FIFO
    EXPECT_EQ(r.err, "");

    std::map<std::string, int> opens;
    alignas(struct inotify_event) char events[64 * 1024];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
        for (char* at = events; at < events + got;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(at);
            ASSERT_FALSE(e->mask & IN_Q_OVERFLOW);
            if (e->len > 0)
                ++opens[e->name];
            at += sizeof *e + e->len;
        }
    ::close(watch);
    EXPECT_EQ(opens.size(), static_cast<std::size_t>(NAMES));
    for (const auto& [name, times] : opens)
        EXPECT_EQ(times, 1) << name;
}

INSTANTIATE_TEST_SUITE_P(Streams, AuditStreamsOpens, testing::Values("1", "16"),
                         [](const auto& info) { return std::string(info.param); });

// Each stream ahead holds a descriptor: under a low limit of open files
// (ulimit -n 16) the audit keeps fewer streams, and goes through as one
// stream does, instead of stopping at its first name for want of one.
TEST(AuditStreamsLimits, FewOpenFilesMakeFewerStreamsNotAStoppedAudit)
{
    kit::temp_dir dir;
    for (int j = 0; j < 40; ++j)
        kit::write_patterned(dir / std::to_string(j).insert(0, 1, 'f'), 2);
    kit::mark_block(dir / "f30", 1);
    const std::string prefix = dir / "f";
    const kit::result one = kit::run_kit("sweepaudit", {"--files", "40", prefix});
    ASSERT_EQ(one.status, 5) << one.err;
    for (std::uint64_t limit : {8u, 16u, 20u}) {
        kit::run_options low;
        low.open_files_limit = limit;
        const kit::result many = kit::run_kit("sweepaudit", {"--streams", "16", "--files", "40", prefix}, low);
        EXPECT_EQ(many.out, one.out) << limit;
        EXPECT_EQ(many.err, one.err) << limit;
        EXPECT_EQ(many.status, one.status) << limit;
    }
}
