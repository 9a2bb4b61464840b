// Stamped sets on real files: what sweepfill --stamp writes, its rewrite in
// place at a new generation, and what sweepaudit says of every block that is
// not its own at the generation expected, each made by a real write of the
// wrong bytes into the set (a block of an older copy, of another file, of
// another set, some sectors of one, flipped bits).
#include "audit.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using audit_test::summary;

constexpr std::int64_t BLOCK = 4096;
// The sector is the unit that carries a stamp: each 4096-byte block holds 8 of them, so sector s
// of block k starts at byte k * BLOCK + s * SECTOR.
constexpr std::int64_t SECTOR = 512;
// Expected texts below spell this length out by hand (blocks 0-3, 4000 blocks in 1000 files, 16384
// bytes), so another value here means rewording them too.
constexpr std::int64_t BLOCKS = 4;

// Reads the whole file and cuts the range out of it. A count that runs past the end gives a
// shorter string, while an offset past the end throws std::out_of_range, which fails the test.
std::string bytes_at(const std::string& path, std::int64_t offset, std::int64_t count)
{
    return kit::read_file(path).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
}

// Reads a 32-bit header or fill word in the host's byte order. Four bytes must exist at the
// offset, since the copy takes 4 whatever bytes_at returned.
std::uint32_t word_at(const std::string& path, std::int64_t offset)
{
    std::uint32_t w = 0;
    std::memcpy(&w, bytes_at(path, offset, 4).data(), 4);
    return w;
}

// The set's identity as the audit writes it: the 64-bit word at byte 8 of
// any sector, in hex.
std::string identity(const std::string& path)
{
    // The first sector of the file is the one read, so a caller that wants the set's own identity
    // must pass a file whose block 0 is still undamaged.
    std::uint64_t id = 0;
    std::memcpy(&id, bytes_at(path, 8, 8).data(), 8);
    // 16 hex digits and the terminating null; the format pads with zeros, so the text has the same
    // width for a small identity.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, id);
    return text;
}

// Bytes [offset, offset + count) of `from` written over `to` at to_offset.
void copy_bytes(const std::string& from, std::int64_t offset, std::int64_t count, const std::string& to,
                std::int64_t to_offset)
{
    kit::write_at(to, to_offset, bytes_at(from, offset, count));
}

// Builds on the summary of a plain set: the generation argument carries the whole wording after
// the word "generation", including where the number came from and, if a case needs it, the highest
// one found.
std::string stamped_summary(int names, std::int64_t blocks, std::int64_t bad, std::int64_t findings,
                            const std::string& set, const std::string& generation)
{
    std::string s = summary(names, names, blocks, bad, 0, findings);
    // The plain summary ends in a newline, which has to go so that the stamped part follows on the
    // same line; it is put back at the end.
    s.pop_back();
    return s + "; stamped set " + set + ", generation " + generation + "\n";
}

// A stamped set at generation 2, with a copy of it as generation 1 wrote it
// (old), a copy rewritten at generation 3 (newer), and another stamped set
// (other): the sources of the wrong blocks.
class Stamped : public audit_test::set_test {
  protected:
    // These initializers use dir, a member of the base class, which is complete before they run.
    std::string old_prefix = dir / "old/f";
    std::string newer_prefix = dir / "newer/f";
    std::string other_prefix = dir / "other/f";

    // An ASSERT leaves only the function it stands in, so a failed fill returns here and its
    // caller goes on. In SetUp the recorded fatal failure still keeps the test body from running.
    static void fill(const std::vector<std::string>& args)
    {
        kit::result r = kit::run_kit("sweepfill", args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }

    void SetUp() override
    {
        // The order matters: the set must be copied to old while it is at generation 1, and to
        // newer once it is at 2. The copies carry the set's identity with them, so their blocks
        // differ from the set's by generation alone, whereas other is filled from nothing and gets
        // an identity of its own.
        for (const char* d : {"old", "newer", "other"})
            fs::create_directory(dir / d);
        fill({"--stamp", prefix, std::to_string(BLOCKS)});
        fill({"--stamp", other_prefix, std::to_string(BLOCKS)});
        // Only files 0 to 19 have a generation 1 copy, so a test may take an old block from those
        // indexes and no others.
        for (int j = 0; j < 20; ++j)
            fs::copy_file(file(j), old_prefix + std::to_string(j));
        fill({"--stamp", "--generation", "2", prefix, std::to_string(BLOCKS)});
        for (int j = 0; j < pattern_files; ++j)
            fs::copy_file(file(j), newer_prefix + std::to_string(j));
        // Rewrites the copies and not the set itself, which stays at generation 2 while newer
        // moves on to 3.
        fill({"--stamp", "--generation", "3", newer_prefix, std::to_string(BLOCKS)});
    }

    // newer holds a whole set, so that sweepfill can rewrite it.
    static constexpr int pattern_files = 1000;
};

TEST_F(Stamped, EverySectorSaysItsSetFileBlockSectorAndGeneration)
{
    // The first file, one within the set and the last one, with each of their 4 blocks and 8
    // sectors per block.
    for (int j : {0, 7, 999})
        for (std::int64_t k = 0; k < BLOCKS; ++k)
            for (std::int64_t s = 0; s < 8; ++s) {
                // For example, the last sector of block 3 starts at 3 * 4096 + 7 * 512 = 15872,
                // and its generation word is at 15900.
                const std::int64_t at = k * BLOCK + s * SECTOR;
                // The length is given because the marker holds null bytes, at which a string built
                // from the literal alone would end.
                EXPECT_EQ(bytes_at(file(j), at, 8), std::string("STMP\1\0\0\0", 8));
                EXPECT_EQ(identity(file(j)), identity(file(0)));
                EXPECT_EQ(word_at(file(j), at + 16), static_cast<std::uint32_t>(k)); // block, low word
                EXPECT_EQ(word_at(file(j), at + 20), 0u);                            // block, high word
                EXPECT_EQ(word_at(file(j), at + 24), static_cast<std::uint32_t>(j)); // file
                EXPECT_EQ(word_at(file(j), at + 28), 2u);                            // generation
                EXPECT_EQ(word_at(file(j), at + 32), static_cast<std::uint32_t>(s)); // sector
                // The copy taken before the rewrite must still say 1; otherwise the tests that
                // write old blocks back would damage nothing.
                EXPECT_EQ(word_at(old_prefix + "7", at + 28), 1u);
            }
    EXPECT_NE(identity(file(0)), identity(other_prefix + "0"));
    // The check word and the fill are the header's: another file's sector
    // at the same place differs from the first byte that names the file on.
    EXPECT_NE(bytes_at(file(1), 36, 476), bytes_at(file(2), 36, 476));
    // Here the file, block and sector are the same and only the generation differs, 2 against 1.
    // The range starts after the sector number and ends with the sector, 36 + 476 = 512, so the
    // generation word itself is not what makes the difference.
    EXPECT_NE(bytes_at(file(1), 36, 476), bytes_at(old_prefix + "1", 36, 476));
}

TEST_F(Stamped, TheRewriteKeepsTheFilesAndTheSetAndLeavesItClean)
{
    struct stat before {};
    ASSERT_EQ(::stat(newer_prefix.c_str(), &before), -1); // a prefix names no file
    struct stat f5 {};
    ASSERT_EQ(::stat(file(5).c_str(), &f5), 0);
    // Generation 7 follows 2 directly: a rewrite need not take the next number.
    fill({"--stamp", "--generation", "7", prefix, std::to_string(BLOCKS)});
    struct stat after {};
    ASSERT_EQ(::stat(file(5).c_str(), &after), 0);
    // The same inode shows that the file was written in place and not replaced by a new one under
    // its name.
    EXPECT_EQ(after.st_ino, f5.st_ino);
    // The identity is compared with the copy from before both rewrites, so it has to have survived
    // each of them.
    EXPECT_EQ(identity(file(5)), identity(old_prefix + "5"));
    // This is the last sector of the last block, 3 * 4096 + 7 * 512 + 28 = 15900, so a rewrite
    // that stopped short of the file's end would show here.
    EXPECT_EQ(word_at(file(5), 3 * BLOCK + 7 * SECTOR + 28), 7u);
    kit::result r = audit({});
    EXPECT_EQ(r.out, stamped_summary(1000, 4000, 0, 0, identity(file(0)), "7 expected (file 0 block 0's)"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Every cause, each made in a file of its own by a real write of the bytes
// it names, and the line the audit gives for it, worded from the set as it
// was before the damage.
// The files the wrong blocks come from.
struct sources {
    std::string prefix, old_prefix, newer_prefix, other_prefix;
    std::string file(int j) const { return prefix + std::to_string(j); }
    std::string old(int j) const { return old_prefix + std::to_string(j); }
    std::string newer(int j) const { return newer_prefix + std::to_string(j); }
    std::string other(int j) const { return other_prefix + std::to_string(j); }
    // Both identities are read from disk at each call. They stay right while damage is being done
    // because no case in CAUSES writes to file 0 or to the other set.
    std::string own_set() const { return identity(file(0)); }
    std::string other_set() const { return identity(other(0)); }
};

// One row of the table: the file to damage, how to damage it, and the audit's words for it. The
// text must be asked for before the damage is done, because a row may quote a word that its own
// damage overwrites.
struct cause_case {
    const char* what;
    int index;
    std::function<void(const sources&, const std::string& to)> damage;
    std::function<std::string(const sources&)> text; // after "NAME: "
};

class Causes : public Stamped {
  protected:
    // Holds copies of the prefixes, which the base class has already set when this is built; the
    // files behind them appear only in SetUp.
    sources from{prefix, old_prefix, newer_prefix, other_prefix};
    std::string own_set() const { return from.own_set(); }
    std::string other_set() const { return from.other_set(); }
};

// The rows stand in rising order of index, one finding each, because the expected output is joined
// in this order and compared whole. File 0 is left alone as the source of the identity and the
// expected generation, file 9 because row 8 takes a sector from it, and file 15 because row 4
// takes a block from it.
const std::vector<cause_case> CAUSES = {
    {"a lost write: one block as generation 1 left it", 1,
     [](const sources& t, const std::string& to) { copy_bytes(t.old(1), 2 * BLOCK, BLOCK, to, 2 * BLOCK); },
     [](const sources&) { return std::string("bad block 2 (1): stale, generation 1 of 2"); }},
    {"a whole file's write lost", 2,
     [](const sources& t, const std::string& to) { copy_bytes(t.old(2), 0, BLOCKS * BLOCK, to, 0); },
     [](const sources&) { return std::string("bad blocks 0-3 (4): stale, generation 1 of 2"); }},
    {"a block of a newer write", 3,
     [](const sources& t, const std::string& to) { copy_bytes(t.newer(3), BLOCK, BLOCK, to, BLOCK); },
     [](const sources&) { return std::string("bad block 1 (1): ahead, generation 3, expected 2"); }},
    {"misdirected across files: file 15's block 1 on file 4's", 4,
     [](const sources& t, const std::string& to) { copy_bytes(t.file(15), BLOCK, BLOCK, to, BLOCK); },
     [](const sources&) { return std::string("bad block 1 (1): misdirected, holds file 15 block 1 generation 2"); }},
    {"misdirected within a file: blocks 0-1 on blocks 2-3", 5,
     [](const sources& t, const std::string& to) { copy_bytes(t.file(5), 0, 2 * BLOCK, to, 2 * BLOCK); },
     [](const sources&) { return std::string("bad blocks 2-3 (2): misdirected, holds file 5 blocks 0-1 generation 2"); }},
    {"a block of another set", 6,
     [](const sources& t, const std::string& to) { copy_bytes(t.other(6), 2 * BLOCK, BLOCK, to, 2 * BLOCK); },
     [](const sources& t) {
         return "bad block 2 (1): foreign, holds set " + t.other_set() +
                " file 6 block 2 generation 1";
     }},
    {"a torn write: the last three sectors of generation 1", 7,
     [](const sources& t, const std::string& to) { copy_bytes(t.old(7), BLOCK + 5 * SECTOR, 3 * SECTOR, to, BLOCK + 5 * SECTOR); },
     [](const sources&) {
         return std::string("bad block 1 (1): torn, 3 sectors: block 1 sector 5 holds file 7 block 1 sector 5 "
                            "generation 1, block 1 sector 6 holds file 7 block 1 sector 6 generation 1, block 1 "
                            "sector 7 holds file 7 block 1 sector 7 generation 1");
     }},
    {"a sector of another file, another set and one out of place in one block", 8,
     [](const sources& t, const std::string& to) {
                  // Sectors 0, 1 and 2 each get a different wrong owner, while sectors 3 to 7 stay
                  // right, so the block is expected as torn and each wrong sector is named
                  // separately.
                  copy_bytes(t.file(9), 0, SECTOR, to, 0);
         copy_bytes(t.other(8), SECTOR, SECTOR, to, SECTOR);
         // The source is the damaged file itself, which works because sector 3 is not touched by
         // the two copies before it.
         copy_bytes(to, 3 * SECTOR, SECTOR, to, 2 * SECTOR);
     },
     [](const sources& t) {
         return "bad block 0 (1): torn, 3 sectors: block 0 sector 0 holds file 9 block 0 sector 0 generation 2, "
                "block 0 sector 1 holds set " +
                t.other_set() +
                " file 8 block 0 sector 1 generation 1, block 0 sector 2 holds file 8 block 0 sector 3 "
                "generation 2";
     }},
    {"a flipped bit in a sector's fill, another in a header", 10,
     [](const sources&, const std::string& to) {
         // Byte 400 of the block is word 400 / 4 = 100, well past the header. Flipping bit 0x04 of
         // its first byte gives the xor 0x00000004 on a little-endian host.
         kit::write_at(to, 2 * BLOCK + 400, std::string(1, static_cast<char>(bytes_at(to, 2 * BLOCK + 400, 1)[0] ^ 0x04)));
         // Byte 24 is the low byte of the file number, word 6. The flip turns 10 into 138, yet the
         // audit must call this a flipped bit and not a block misdirected from file 138.
         kit::write_at(to, 3 * BLOCK + 24, std::string(1, static_cast<char>(bytes_at(to, 3 * BLOCK + 24, 1)[0] ^ 0x80)));
     },
     [](const sources&) {
         return std::string("bad blocks 2-3 (2): bitflips, 2 words, 2 bits: block 2 word 100 xor 0x00000004, "
                            "block 3 word 6 xor 0x00000080");
     }},
    {"a stretch of other bytes", 11,
     [](const sources&, const std::string& to) { kit::write_at(to, 600, std::string(500, '\xee')); },
     [](const sources& t) {
         // 500 bytes from byte 600 are words 150 to 274, 125 in all. Four bytes of 0xee read as a
         // signed 32-bit number are -286331154, and the expected word is read from the file while
         // it is still whole.
         return "bad block 0 (1): other, 125 words: first wrong block 0 word 150 expected " +
                std::to_string(static_cast<std::int32_t>(word_at(t.file(11), 600))) + " found -286331154";
     }},
    {"the marker, by corrupt", 12,
     [](const sources&, const std::string& to) {
         kit::result r = kit::run_kit("corrupt", {to, "3"});
         // An ASSERT needs a function that returns void, which this lambda is. A failure ends only
         // the lambda, and the test goes on to compare the output.
         ASSERT_EQ(r.status, 0) << r.err;
     },
     [](const sources&) { return std::string("bad block 3 (1): marker"); }},
    {"zeros", 13,
     [](const sources&, const std::string& to) { kit::write_at(to, BLOCK, std::string(BLOCK, '\0')); },
     [](const sources&) { return std::string("bad block 1 (1): zeros"); }},
};

TEST_F(Causes, EveryBlockThatIsNotItsOwnIsNamedByWhatItHolds)
{
    std::string expected;
    for (const cause_case& c : CAUSES) {
        SCOPED_TRACE(c.what);
        // The text comes first and the damage second: the row for file 11 reads the word it
        // expects from the very bytes that its damage replaces.
        expected += file(c.index) + ": " + c.text(from) + "\n";
        c.damage(from, file(c.index));
    }
    // Files 0 to 13 cover each damaged index and leave out file 15, which is only a source.
    kit::result r = audit({"--files", "14"});
    // The 17 bad blocks are 4 for file 2, 2 each for files 5 and 10, and 1 for each of the other
    // nine rows, out of 14 * 4 = 56. The highest generation found is 3 because of the newer block
    // in file 3, which does not raise the expected one.
    EXPECT_EQ(r.out, expected + stamped_summary(14, 56, 17, static_cast<std::int64_t>(CAUSES.size()), own_set(),
                                                "2 expected (file 0 block 0's), 3 the highest found"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

TEST_F(Causes, JsonNamesTheWriteEachBlockOrSectorHolds)
{
    // The whole table is applied, but only files 0 to 8 are audited below, so the damage from file
    // 10 on has no part in the result.
    for (const cause_case& c : CAUSES)
        c.damage(from, file(c.index));
    kit::result r = audit({"--json", "--files", "9"});
    const std::vector<std::string> lines = kit::split_lines(r.out);
    // Eight findings, for files 1 to 8, and the summary. File 0 gives no line, so the finding for
    // file j is lines[j - 1].
    ASSERT_EQ(lines.size(), 9u) << r.out;
    auto holds = [&](const std::string& set, int f, int k, int g) {
        return "{\"set\":\"" + set + "\",\"file\":" + std::to_string(f) + ",\"block\":" + std::to_string(k) +
               ",\"generation\":" + std::to_string(g) + "}";
    };
    // The object is left open after the cause, since what follows differs: a single holds object
    // for a whole block, a list of sectors for a torn one.
    auto head = [&](int index, int first, int count, const std::string& cause) {
        return "{\"kind\":\"bad\",\"index\":" + std::to_string(index) + ",\"name\":\"" + file(index) +
               "\",\"first\":" + std::to_string(first) + ",\"count\":" + std::to_string(count) + ",\"cause\":\"" +
               cause + "\"";
    };
    EXPECT_EQ(lines[0], head(1, 2, 1, "stale") + ",\"holds\":" + holds(own_set(), 1, 2, 1) +
                            ",\"expected_generation\":2}");
    EXPECT_EQ(lines[2], head(3, 1, 1, "ahead") + ",\"holds\":" + holds(own_set(), 3, 1, 3) +
                            ",\"expected_generation\":2}");
    EXPECT_EQ(lines[3], head(4, 1, 1, "misdirected") + ",\"holds\":" + holds(own_set(), 15, 1, 2) +
                            ",\"expected_generation\":2}");
    EXPECT_EQ(lines[5], head(6, 2, 1, "foreign") + ",\"holds\":" + holds(other_set(), 6, 2, 1) +
                            ",\"expected_generation\":2}");
    // Only the start of the torn line is compared; the entry for sector 5 is then looked for
    // anywhere in it. Its holds object also names a sector, so the holds helper cannot build it.
    const std::string torn = head(7, 1, 1, "torn") + ",\"sectors\":3,\"wrong_sectors\":[{\"block\":1,";
    EXPECT_EQ(lines[6].substr(0, torn.size()), torn);
    EXPECT_NE(lines[6].find("{\"block\":1,\"sector\":5,\"holds\":{\"set\":\"" + own_set() +
                            "\",\"file\":7,\"block\":1,\"sector\":5,\"generation\":1}}"),
              std::string::npos);
    // 12 bad blocks of 36 in 8 findings: file 2 has 4 in one run, file 5 has 2 in one run, and the
    // other six files have 1 each.
    EXPECT_EQ(lines[8], "{\"kind\":\"summary\",\"names\":9,\"files\":9,\"blocks\":36,\"bad_blocks\":12,"
                        "\"unreadable_blocks\":0,\"findings\":8,\"set\":\"" +
                            own_set() +
                            "\",\"generation\":2,\"generation_from\":{\"index\":0,\"block\":0},"
                            "\"highest_generation\":3}");
    EXPECT_EQ(r.status, 5);
}

// The expected generation: given, or the highest of the set's first blocks.
TEST_F(Stamped, TheGenerationIsTheOneGivenOrTheHighestOfTheFirstBlocks)
{
    const std::string set = identity(file(0));
    // A run of bad blocks in one file is one finding, so 8 bad blocks in two files make 2. The
    // highest generation is told only when it is above the expected one: with 1 given and 2 found
    // it is, with 4294967295 given it is not. That number is the largest the 32-bit generation
    // word can hold.
    struct gen_case {
        const char* what;
        std::vector<std::string> options;
        std::string out;
        int status;
    } cases[] = {
        {"by default, the highest of the first blocks", {"--files", "2"}, stamped_summary(2, 8, 0, 0, set, "2 expected (file 0 block 0's)"), 0},
        {"given, and the set's", {"--files", "2", "--generation", "2"}, stamped_summary(2, 8, 0, 0, set, "2 expected (given)"), 0},
        {"given, older than the set", {"--files", "2", "--generation", "1"},
         file(0) + ": bad blocks 0-3 (4): ahead, generation 2, expected 1\n" + file(1) +
             ": bad blocks 0-3 (4): ahead, generation 2, expected 1\n" +
             stamped_summary(2, 8, 8, 2, set, "1 expected (given), 2 the highest found"),
         5},
        {"given, newer than the set", {"--files", "1", "--generation", "4294967295"},
         file(0) + ": bad blocks 0-3 (4): stale, generation 2 of 4294967295\n" +
             stamped_summary(1, 4, 4, 1, set, "4294967295 expected (given)"),
         5},
    };
    for (const gen_case& c : cases) {
        SCOPED_TRACE(c.what);
        kit::result r = audit(c.options);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
}

// The one write of file 0's first block lost, or a block of another set
// there: the rest of the set is still held to the generation most of it
// is at, and only that block is named; --generation still wins.
TEST_F(Stamped, AFirstBlockLostOrOfAnotherSetLeavesTheRestAtTheSetsGeneration)
{
    // The other set goes to 9, above this set's 2, so that a highest generation taken without
    // regard to the set would come out wrong and show in the second case.
    fill({"--stamp", "--generation", "9", other_prefix, std::to_string(BLOCKS)});
    const std::string set = identity(file(0));
    const std::string other_set = identity(other_prefix + "0");
    // The whole file is kept so that each case can start from an undamaged file 0.
    const std::string f0 = kit::read_file(file(0));
    // The foreign case audits three files, so that the first blocks of files 1 and 2 outnumber the
    // foreign one. In the last case the old block 0 is just what the given generation 1 asks for,
    // so the bad blocks are 3 in file 0 and 4 in file 1, which makes 7.
    struct first_case {
        const char* what;
        std::string from; // whose first block is written over file 0's
        std::vector<std::string> options;
        std::string out;
    } cases[] = {
        {"rolled back to generation 1", old_prefix + "0", {"--files", "2"},
         file(0) + ": bad block 0 (1): stale, generation 1 of 2\n" +
             stamped_summary(2, 8, 1, 1, set, "2 expected (file 1 block 0's)")},
        {"of another set, at a higher generation", other_prefix + "0", {"--files", "3"},
         file(0) + ": bad block 0 (1): foreign, holds set " + other_set + " file 0 block 0 generation 9\n" +
             stamped_summary(3, 12, 1, 1, set, "2 expected (file 1 block 0's)")},
        {"rolled back, and an older generation given", old_prefix + "0", {"--files", "2", "--generation", "1"},
         file(0) + ": bad blocks 1-3 (3): ahead, generation 2, expected 1\n" + file(1) +
             ": bad blocks 0-3 (4): ahead, generation 2, expected 1\n" +
             stamped_summary(2, 8, 7, 2, set, "1 expected (given), 2 the highest found")},
    };
    for (const first_case& c : cases) {
        SCOPED_TRACE(c.what);
        copy_bytes(c.from, 0, BLOCK, file(0), 0);
        kit::result r = audit(c.options);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 5);
        // Without this the block written for one case would still be there in the next.
        kit::write_at(file(0), 0, f0);
    }
    // The loop left file 0 whole, so the lost write is made once more for the JSON summary. The
    // generation must be credited to file 1, and the highest generation is given here although it
    // equals the expected one, where the text leaves it out.
    copy_bytes(old_prefix + "0", 0, BLOCK, file(0), 0);
    kit::result r = audit({"--json", "--files", "2"});
    const std::vector<std::string> lines = kit::split_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1], "{\"kind\":\"summary\",\"names\":2,\"files\":2,\"blocks\":8,\"bad_blocks\":1,"
                        "\"unreadable_blocks\":0,\"findings\":1,\"set\":\"" +
                            set + "\",\"generation\":2,\"generation_from\":{\"index\":1,\"block\":0},"
                                  "\"highest_generation\":2}");
}

TEST_F(Stamped, TheOtherProgramsTreatAStampedSetAsAnyOther)
{
    kit::result r = kit::run_kit("sweepdamage", {prefix, "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = audit({"--files", "1"});
    // File 0 still counts as the source of the generation: the damage is in block 1 and its first
    // block is intact.
    EXPECT_EQ(r.out, file(0) + ": bad block 1 (1): marker\n" +
                         stamped_summary(1, 4, 1, 1, identity(file(0)), "2 expected (file 0 block 0's)"));
    // The verifiers know the pattern only: every block of a stamped set is bad to them.
    r = kit::run_kit("sweepverify", {prefix});
    // The status is 0 even with each block reported, so the findings show only in the lines on
    // stderr: 1000 files of 4 blocks make 4000.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kit::split_lines(r.err).size(), 4000u);
    r = kit::run_kit("sweepdrop", {prefix});
    // Only status 2 is ruled out; any other result passes.
    EXPECT_NE(r.status, 2) << r.err;
}

// The rewrite's refusals: each stops before a file is written, or at the
// file it could not rewrite, with the set's other files as they were.
TEST_F(Stamped, TheRewriteRefusesWhatIsNotAStampedSetOfItsLength)
{
    kit::temp_dir patterned;
    const std::string pp = patterned / "f";
    kit::result r = kit::run_kit("sweepfill", {pp, "2"});
    ASSERT_EQ(r.status, 0);
    // The first two refusals depend on the files and end with status 2; the other three are errors
    // of the command line and end with status 1. The length in the second is that of the file as
    // it is, 4 * 4096 = 16384 bytes.
    struct refusal {
        const char* what;
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {"a patterned set", {"--stamp", "--generation", "2", pp, "2"},
         "sweepfill: " + pp + ": not a stamped set: no file's first block holds a stamped sector\n", 2},
        {"another length", {"--stamp", "--generation", "3", prefix, "5"},
         "sweepfill: " + file(0) + ": not of the length given (16384 bytes, 5 blocks given): not rewritten\n", 2},
        {"no --stamp", {"--generation", "3", prefix, "4"},
         "sweepfill: --generation: rewrites a stamped set, and needs --stamp; try 'sweepfill --help'\n", 1},
        {"generation 0", {"--stamp", "--generation", "0", prefix, "4"},
         "sweepfill: --generation=0: not a number from 1 to 4294967295; try 'sweepfill --help'\n", 1},
        {"with --streams", {"--streams", "4", "--stamp", "--generation", "3", prefix, "4"},
         "sweepfill: --streams: makes a new set, and cannot go with --generation; try 'sweepfill --help'\n", 1},
    };
    // Read once before all the cases and compared once after them, so a write by any of the
    // refused runs that changed file 0 would show.
    const std::string before = kit::read_file(file(0));
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        r = kit::run_kit("sweepfill", c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(kit::read_file(file(0)), before);
    // The patterned set must be untouched as well: its first file still holds the 2 blocks of
    // pattern it was made with.
    EXPECT_EQ(kit::read_file(pp + "0"), kit::patterned_bytes(2));
    // A file gone from the middle of the set stops the rewrite there: the
    // files before it are at the new generation, those after it are not.
    fs::remove(file(500));
    // This comes after the comparison with the earlier bytes because, unlike the refusals above,
    // this run does rewrite files, file 0 among them.
    r = kit::run_kit("sweepfill", {"--stamp", "--generation", "3", prefix, "4"});
    EXPECT_EQ(r.err, "sweepfill: " + file(500) + ": open: No such file or directory\n");
    EXPECT_EQ(r.status, 2);
    // Byte 28 is the generation in a file's first sector. With 3 in file 499 and 2 in file 501,
    // the rewrite is shown to go in index order and to stop at the gap instead of skipping it.
    EXPECT_EQ(word_at(file(499), 28), 3u);
    EXPECT_EQ(word_at(file(501), 28), 2u);
}

} // namespace
