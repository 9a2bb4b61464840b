// sweepaudit on real sets in a scratch directory: its command line, every
// kind of finding as text and as JSON Lines, the names it must escape, its
// statuses, and what it shows on a terminal.
#include "audit.hpp"
#include "system.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using audit_test::summary;
using audit_test::USAGE_LINE;

// The bytes that belong in block `value`, whatever place they are then written to. Negative values
// give contents that fit no real block, which the misplaced cases below use.
std::string block_of(std::int32_t value)
{
    return kit::patterned_bytes(1, value);
}

// Writes to /dev/full fail with ENOSPC, which stands for a full disk without filling one. It is a
// Linux device, so a test that needs it skips when this is true.
bool dev_full_missing()
{
    return ::access("/dev/full", W_OK) != 0;
}

class Usage : public audit_test::set_test {};

// A wrong count of operands gets the usage line; a wrong option is named,
// with what is wrong with it and where the help is.
TEST_F(Usage, EveryMalformedCommandLineIsRefusedWithStatus1)
{
    // Block 0 of f0 is damaged so that a command line accepted by mistake shows: it would print a
    // finding and a summary, where the test wants empty output and status 1.
    make(1, 1);
    kit::mark_block(file(0), 0);
    // `shown` is the option as the message repeats it. A value given apart is joined on, so
    // "--files" "0" comes back as "--files=0".
    auto wrong = [](const std::string& shown, const std::string& what) {
        return "sweepaudit: " + shown + ": " + what + "; try 'sweepaudit --help'\n";
    };
    const std::string files_range = "not a number from 1 to 1000";
    const std::string blocks_range = "not a number from 0 to 2147483648";
    // In {prefix, "--json"} the options have ended at the first operand, so "--json" is a second
    // operand and the usage line follows. In {"--files", prefix} the prefix is swallowed as the
    // value, which gives the range message and not the usage line. The long row of nines does not
    // fit in 64 bits and must still be refused as out of range, not wrap round to something
    // acceptable.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, USAGE_LINE},
        {{"--json"}, USAGE_LINE},
        {{prefix, prefix}, USAGE_LINE},
        {{prefix, "--json"}, USAGE_LINE},
        {{"--", prefix, prefix}, USAGE_LINE},
        {{"--files", prefix}, wrong("--files=" + prefix, files_range)},
        {{"--files"}, wrong("--files", "needs a value")},
        {{"--files", "0", prefix}, wrong("--files=0", files_range)},
        {{"--files", "1001", prefix}, wrong("--files=1001", files_range)},
        {{"--files", "+5", prefix}, wrong("--files=+5", files_range)},
        {{"--files", " 5", prefix}, wrong("--files= 5", files_range)},
        {{"--files", "5x", prefix}, wrong("--files=5x", files_range)},
        {{"--files", "", prefix}, wrong("--files=", files_range)},
        {{"--files=", prefix}, wrong("--files=", files_range)},
        {{"--files", "3", "--files", "3", prefix}, wrong("--files", "given twice")},
        {{"--blocks", "-1", prefix}, wrong("--blocks=-1", blocks_range)},
        {{"--blocks", "2147483649", prefix}, wrong("--blocks=2147483649", blocks_range)},
        {{"--blocks", "99999999999999999999999", prefix},
         wrong("--blocks=99999999999999999999999", blocks_range)},
        {{"--blocks", "0x10", prefix}, wrong("--blocks=0x10", blocks_range)},
        {{"--blocks", "1", "--blocks", "1", prefix}, wrong("--blocks", "given twice")},
        {{"--json", "--json", prefix}, wrong("--json", "given twice")},
        {{"--dump", "d", "--dump", "d", prefix}, wrong("--dump", "given twice")},
        {{"--dump"}, wrong("--dump", "needs a value")},
        {{"--json=yes", prefix}, wrong("--json=yes", "takes no value")},
        {{"--JSON", prefix}, wrong("--JSON", "unknown option")},
        {{"-j", prefix}, wrong("-j", "unknown option")},
    };
    for (const auto& [args, err] : cases) {
        // Each argument is quoted in the failure message, so that an empty one or a leading space
        // can be seen.
        std::string shown;
        for (const auto& a : args)
            shown += " '" + a + "'";
        kit::result r = kit::run_kit("sweepaudit", args);
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, err) << shown;
        EXPECT_EQ(r.status, 1) << shown;
    }
}

// Values joined to their option by "=" or given apart read the same, and so
// does an option cut short where no other starts the same way.
TEST_F(Usage, AValueTakenWithOrWithoutEquals)
{
    // Three files exist but two are asked for, so 2 files of 2 blocks make 4. Without a value for
    // --files the audit goes through 1000 names, and a value that was lost would show as many
    // missing files.
    make(3, 2);
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"--files", "2", "--blocks", "2"}, {"--files=2", "--blocks=2"}, {"--fi=2", "--bl", "2"}}) {
        kit::result r = audit(options);
        EXPECT_EQ(r.out, summary(2, 2, 4, 0, 0, 0)) << options[0];
        EXPECT_EQ(r.err, "") << options[0];
        EXPECT_EQ(r.status, 0) << options[0];
    }
}

TEST_F(Usage, TheNumbersAtTheEndsOfTheirRangesAreTaken)
{
    // An empty file is zero blocks long, which is just what --blocks 0 expects: it counts as read
    // and gives no finding.
    make(1, 0);
    kit::result r = audit({"--files", "1", "--blocks", "0"});
    EXPECT_EQ(r.out, summary(1, 1, 0, 0, 0, 0));
    EXPECT_EQ(r.status, 0);
    // 2147483648 is 2 to the 31st, one more than a signed 32-bit integer holds, so the expected
    // length has to be kept in a wider type to come out right in the message.
    r = audit({"--files", "1", "--blocks", "2147483648"});
    // The slash binds tighter than the plus, so the directory is joined to the whole literal, file
    // name and message together.
    EXPECT_EQ(r.out, dir / "f0: length 0 blocks: expected 2147483648\n" + summary(1, 1, 0, 0, 0, 1));
    EXPECT_EQ(r.status, 5);
    // Leading zeros are allowed, and "000" is zero. Only f0 exists, so the other 999 of the 1000
    // names are findings; the test compares just the summary at the end of the output, not the 999
    // lines before it.
    r = audit({"--files", "1000", "--blocks", "000"});
    EXPECT_EQ(r.out.substr(r.out.size() - summary(1000, 1, 0, 0, 0, 999).size()),
              summary(1000, 1, 0, 0, 0, 999));
}

TEST_F(Usage, DoubleDashEndsTheOptionsForAPrefixThatStartsWithADash)
{
    // The prefix itself has to begin with a dash, so it must be relative, and the audit is run
    // inside the directory. With the directory in front it would begin with a slash and show
    // nothing about "--".
    kit::write_patterned(dir / "-f0", 2);
    kit::run_options in_dir;
    in_dir.cwd = dir.path();
    kit::result r = kit::run_kit("sweepaudit", {"--files", "1", "--", "-f"}, in_dir);
    EXPECT_EQ(r.out, summary(1, 1, 2, 0, 0, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Usage, APrefixTooLongIsRefusedBeforeAnyFileIsOpened)
{
    // The set runs to index 999 by default, so the longest name has 1021 + 3 = 1024 bytes, one too
    // many. The file made here ends in "0" and has 1022, which would fit: the refusal must come
    // from the longest name of the set and not from the first one tried.
    std::string too_long = kit::prefix_of_length(dir.path(), 1021);
    kit::write_patterned(too_long + "0", 1);
    kit::result r = kit::run_kit("sweepaudit", {too_long});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // rfind() with position 0 can match only at the start, so this asks whether the message begins
    // with the program's name.
    EXPECT_EQ(r.err.rfind("sweepaudit: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": prefix too long: the names of its files would not fit in 1023 bytes\n"),
              std::string::npos)
        << r.err;
    // The first newline is also the last character, so the refusal is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(Usage, TheUsageLineIsQuotedInThePageAndTheReadme)
{
    // The newline is cut off, as the manual page puts markup before the line and the README is
    // searched for the bare text. A change to the options has to reach USAGE_LINE and both
    // documents together.
    const std::string line = USAGE_LINE.substr(0, USAGE_LINE.size() - 1);
    EXPECT_NE(kit::read_file(SWEEPKIT_SOURCE_DIR "/man/sweepaudit.1").find(".It Li " + line + "\n"),
              std::string::npos);
    EXPECT_NE(kit::read_file(SWEEPKIT_SOURCE_DIR "/README.md").find(line), std::string::npos);
}

class Audit : public audit_test::set_test {};

TEST_F(Audit, ACleanSetGivesOnlyTheSummaryAndStatus0)
{
    // With no options the set is 1000 names, f0 to f999, so 1000 files of 3 blocks make 3000.
    make(1000, 3);
    kit::result r = audit({});
    EXPECT_EQ(r.out, summary(1000, 1000, 3000, 0, 0, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// In JSON, a line after each 100th name says the audit went through it, so
// that the log of an audit that never finished shows how far it got; none
// after the last name, which the summary follows.
TEST_F(Audit, JsonSaysAfterEachHundredNamesThatItWentThroughThem)
{
    make(250, 1);
    kit::mark_block(file(150), 0);
    kit::result r = audit({"--json", "--files", "250"});
    EXPECT_EQ(r.out, "{\"kind\":\"progress\",\"names\":100}\n"
                     "{\"kind\":\"bad\",\"index\":150,\"name\":\"" +
                         file(150) +
                         "\",\"first\":0,\"count\":1,\"cause\":\"marker\"}\n"
                         "{\"kind\":\"progress\",\"names\":200}\n"
                         "{\"kind\":\"summary\",\"names\":250,\"files\":250,\"blocks\":250,\"bad_blocks\":1,"
                         "\"unreadable_blocks\":0,\"findings\":1}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
    r = audit({"--json", "--files", "200"});
    EXPECT_EQ(kit::split_lines(r.out).size(), 3u) << r.out;
}

TEST_F(Audit, EveryNameIsAccountedForEvenWhenNoFileIsThere)
{
    // The directory is empty: 3 names were looked for, 0 files read, and each missing name counts
    // as one finding.
    kit::result r = audit({"--files", "3"});
    EXPECT_EQ(r.out, file(0) + ": missing\n" + file(1) + ": missing\n" + file(2) + ": missing\n" +
                         summary(3, 0, 0, 0, 0, 3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// One set that holds every kind of finding, each in a file of its own, and
// what the audit must say of it, as text and as JSON.
class EveryKind : public audit_test::set_test {
  protected:
    // f0 stays intact. Where a file becomes a fifo, directory, socket or link, the patterned one
    // is removed first, as creating the new one would fail on a name already taken. The expected
    // reports of both tests below depend on these exact places and values.
    void SetUp() override
    {
        make(15, 4);
        kit::mark_block(file(1), 2);
        kit::mark_block(file(1), 3);
        // The pattern of block 0 is zeros, so block 1 now reads as zeros. The audit must call it
        // "zeros" and not "misplaced, holds 0".
        kit::write_at(file(2), 4096, block_of(0));
        // Blocks 1 and 2 of f3 hold -3 and -2, block 3 holds -5: one
        // stretch of fills that goes on, then a block on its own.
        kit::write_at(file(3), 4096, block_of(-3) + block_of(-2) + block_of(-5));
        // A block is 1024 words of 4 bytes, and an intact word here holds its block's number. Word
        // 1024 + 7 is therefore word 7 of block 1, and storing 1 xor 3 flips its two lowest bits.
        // Together with the single bit in block 2 that makes one run of 2 words and 3 bits.
        kit::poke_word(file(4), 1024 + 7, 1 ^ 0x3);     // block 1: 2 bits
        kit::poke_word(file(4), 2048 + 1023, 2 ^ 0x10); // block 2: 1 bit
        // The offset is block 2 plus 3 sectors of 512 bytes. One whole sector is overwritten and
        // the rest of the block stays good, which is what the audit reports as torn.
        kit::write_at(file(5), 2 * 4096 + 3 * 512, std::string(512, '\xee'));
        // 1003 differs from the expected 3 in six bits of one word, and this has to come out as
        // "other", not as bitflips.
        kit::poke_word(file(6), 3 * 1024 + 5, 3 + 1000);
        std::filesystem::remove(file(7));
        std::filesystem::remove(file(8));
        ASSERT_EQ(::mkfifo(file(8).c_str(), 0644), 0);
        std::filesystem::remove(file(9));
        std::filesystem::create_directory(file(9));
        // The cut to 10000 bytes leaves 2 whole blocks and 1808 bytes over, so the file yields two
        // findings: the marked block, then the size that is not whole blocks.
        kit::mark_block(file(10), 0);
        std::filesystem::resize_file(file(10), 10000);
        std::filesystem::resize_file(file(11), 2 * 4096);
        std::filesystem::remove(file(12));
        kit::make_socket(file(12));
        std::filesystem::remove(file(13));
        std::filesystem::create_symlink("/dev/null", file(13));
        std::filesystem::remove(file(14));
        std::filesystem::create_symlink(file(14), file(14)); // ELOOP on open
    }
};

TEST_F(EveryKind, TextNamesEachFileThenItsKindOfFinding)
{
    // With --blocks given, a wrong length can be told as soon as its file is read, so f11 stands
    // in index order. In the summary, f0 to f6, f10 and f11 are the 9 files read: seven of 4
    // blocks and two of 2 make 32.
    kit::result r = audit({"--blocks", "4", "--files", "15"});
    EXPECT_EQ(r.out,
              file(1) + ": bad blocks 2-3 (2): marker\n" +                        //
                  file(2) + ": bad block 1 (1): zeros\n" +                        //
                  file(3) + ": bad blocks 1-2 (2): misplaced, holds -3 to -2\n" + //
                  file(3) + ": bad block 3 (1): misplaced, holds -5\n" +          //
                  file(4) +
                  ": bad blocks 1-2 (2): bitflips, 2 words, 3 bits: block 1 word 7 xor 0x00000003, "
                  "block 2 word 1023 xor 0x00000010\n" +
                  file(5) + ": bad block 2 (1): torn, 1 sector: block 2 sector 3\n" + file(6) +
                  ": bad block 3 (1): other, 1 word: first wrong block 3 word 5 expected 3 found 1003\n" +
                  file(7) + ": missing\n" +                             //
                  file(8) + ": special file: fifo\n" +                  //
                  file(9) + ": special file: directory\n" +             //
                  file(10) + ": bad block 0 (1): marker\n" +            //
                  file(10) + ": size 10000 bytes: not whole blocks\n" + //
                  file(11) + ": length 2 blocks: expected 4\n" +        //
                  file(12) + ": special file: socket\n" +               //
                  file(13) + ": special file: char\n" +                 //
                  file(14) + ": open error: ELOOP (Too many levels of symbolic links)\n" +
                  summary(15, 9, 32, 11, 0, 16));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

TEST_F(EveryKind, JsonGivesOneObjectPerFindingAndTheSummaryLast)
{
    kit::result r = audit({"--json", "--blocks", "4", "--files", "15"});
    // Builds the part the finding objects share and leaves the object open, so each caller adds
    // its own fields and the closing brace. The file's name goes in unescaped, which works as long
    // as the scratch path holds nothing JSON must escape.
    auto head = [&](const std::string& kind, int index) {
        return "{\"kind\":\"" + kind + "\",\"index\":" + std::to_string(index) + ",\"name\":\"" +
               file(index) + "\"";
    };
    // The same damage as in the text report, but with numbers in decimal: the xor of 0x00000010 is
    // 16 here. Keys are compared in their exact order, so moving a field in the output breaks this
    // test.
    EXPECT_EQ(
        r.out,
        head("bad", 1) + ",\"first\":2,\"count\":2,\"cause\":\"marker\"}\n" + head("bad", 2) +
            ",\"first\":1,\"count\":1,\"cause\":\"zeros\"}\n" + head("bad", 3) +
            ",\"first\":1,\"count\":2,\"cause\":\"misplaced\",\"holds\":-3}\n" + head("bad", 3) +
            ",\"first\":3,\"count\":1,\"cause\":\"misplaced\",\"holds\":-5}\n" + head("bad", 4) +
            ",\"first\":1,\"count\":2,\"cause\":\"bitflips\",\"words\":2,\"bits\":3,\"flips\":[{\"block\":1,"
            "\"word\":7,\"xor\":3},{\"block\":2,\"word\":1023,\"xor\":16}]}\n" +
            head("bad", 5) +
            ",\"first\":2,\"count\":1,\"cause\":\"torn\",\"sectors\":1,"
            "\"wrong_sectors\":[{\"block\":2,\"sector\":3}]}\n" +
            head("bad", 6) +
            ",\"first\":3,\"count\":1,\"cause\":\"other\",\"words\":1,"
            "\"first_wrong\":{\"block\":3,\"word\":5,\"expected\":3,\"found\":1003}}\n" +
            head("missing", 7) + "}\n" + head("special", 8) + ",\"type\":\"fifo\"}\n" + head("special", 9) +
            ",\"type\":\"directory\"}\n" + head("bad", 10) +
            ",\"first\":0,\"count\":1,\"cause\":\"marker\"}\n" + head("not_whole", 10) +
            ",\"bytes\":10000}\n" + head("length", 11) + ",\"blocks\":2,\"expected\":4}\n" +
            head("special", 12) + ",\"type\":\"socket\"}\n" + head("special", 13) + ",\"type\":\"char\"}\n" +
            head("open_error", 14) + ",\"errno\":\"ELOOP\"}\n" +
            "{\"kind\":\"summary\",\"names\":15,\"files\":9,\"blocks\":32,\"bad_blocks\":11,"
            "\"unreadable_blocks\":0,\"findings\":16}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
}

// Runs are followed across the audit's large reads: a run that spans one,
// damage far into a file, and a misplaced stretch that crosses one.
TEST_F(Audit, RunsAreFollowedAcrossTheLargeReadsOfABigFile)
{
    kit::write_patterned(file(0), 700);
    // 62 to 65 lie on both sides of block 64, and 511 and 512 on both sides of block 512, a
    // multiple of 64; 699 is the last block. A run that were dropped or restarted at such a
    // boundary would be reported as two.
    for (std::int64_t b : {62, 63, 64, 65, 511, 512, 699})
        kit::mark_block(file(0), b);
    // Blocks 190 to 193 get the contents of blocks 1000 to 1003, and 192 is again a multiple of
    // 64. To be one finding, both the place and the number held must go on by one from block to
    // block. With the seven marked blocks this makes 11 bad.
    kit::write_at(file(0), 190 * 4096, kit::patterned_bytes(4, 1000));
    kit::result r = audit({"--files", "1"});
    EXPECT_EQ(r.out, file(0) + ": bad blocks 62-65 (4): marker\n" + file(0) +
                         ": bad blocks 190-193 (4): misplaced, holds 1000 to 1003\n" + file(0) +
                         ": bad blocks 511-512 (2): marker\n" + file(0) + ": bad block 699 (1): marker\n" +
                         summary(1, 1, 700, 11, 0, 4));
    EXPECT_EQ(r.status, 5);
}

// Without --blocks the set's own length is the one most of its files
// have, the longer of equally common ones; the files of other lengths are
// told once every file is read. --blocks N holds each file to N instead.
TEST_F(Audit, WithoutBlocksEachFileIsHeldToTheLengthMostFilesHave)
{
    struct lengths {
        const char* what;
        std::vector<std::int64_t> sizes; // bytes, of f0, f1, ...
        std::vector<std::string> options;
        std::vector<std::string> lines; // after "NAME: ", NAME from its index
        std::int64_t blocks;
    };
    // In the first case three files have 4 blocks, so 4 is expected. The lines about f3 and f4
    // come after that of f5, as the common length is known only at the end; the 10000-byte file is
    // told for its size and gets no length line. It still adds its 2 whole blocks: 12 + 2 + 0 + 2
    // = 16. With --blocks 2 the length of f0 is told before anything about f1.
    const std::vector<lengths> cases = {
        {"one shorter, one empty, one not whole",
         {4 * 4096, 4 * 4096, 4 * 4096, 2 * 4096, 0, 10000},
         {},
         {"0:bad block 1 (1): marker", "5:size 10000 bytes: not whole blocks",
          "3:length 2 blocks: expected 4", "4:length 0 blocks: expected 4"},
         16},
        {"a tie goes to the longer",
         {2 * 4096, 3 * 4096, 2 * 4096, 3 * 4096},
         {},
         {"0:bad block 1 (1): marker", "0:length 2 blocks: expected 3", "2:length 2 blocks: expected 3"},
         10},
        {"an empty file", {0, 4096, 4096}, {}, {"0:length 0 blocks: expected 1"}, 2},
        {"--blocks is the length asked for",
         {3 * 4096, 3 * 4096, 2 * 4096},
         {"--blocks", "2"},
         {"0:bad block 1 (1): marker", "0:length 3 blocks: expected 2", "1:length 3 blocks: expected 2"},
         8},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.sizes.size());
        for (int j = 0; j < n; ++j) {
            // The file is written in blocks rounded up and then cut: 10000 bytes need (10000 +
            // 4095) / 4096 = 3 blocks. Its partial tail thus holds patterned bytes and not a hole.
            // Later cases reuse the names of earlier ones, so sizes are set anew for each file
            // used.
            kit::write_patterned(file(j), (c.sizes[j] + 4095) / 4096);
            std::filesystem::resize_file(file(j), static_cast<std::uintmax_t>(c.sizes[j]));
        }
        // Block 1 exists only when f0 is longer than one block; the case with an empty f0 gets no
        // mark. The count `bad` below repeats this condition and has to change with it.
        if (c.sizes[0] > 4096)
            kit::mark_block(file(0), 1);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--files", std::to_string(n)});
        kit::result r = audit(options);
        std::string lines;
        // stoi() stops at the colon, so "3:length 2 blocks" gives index 3, and the text after the
        // colon follows the file's name.
        for (const auto& l : c.lines)
            lines += file(std::stoi(l)) + ": " + l.substr(l.find(':') + 1) + "\n";
        const int bad = c.sizes[0] > 4096 ? 1 : 0;
        // Each expected line is one finding, so their number is the count in the summary.
        EXPECT_EQ(r.out, lines + summary(n, n, c.blocks, bad, 0, static_cast<std::int64_t>(c.lines.size())))
            << c.what;
        EXPECT_EQ(r.status, 5) << c.what;
    }
}

// Where each bad block is wrong is listed for every block of a run, up to a
// bound that keeps the line one line: 64 places, and a count of the rest.
TEST_F(Audit, ARunListsSixtyFourPlacesAtMostAndCountsTheRest)
{
    kit::write_patterned(file(0), 10);
    std::string listed;
    std::string json;
    for (int b = 0; b < 10; ++b)
        for (int w = 0; w < 8; ++w) {
            // Every poke flips one bit of a word of its own: words 0, 100 and so on to 700 in each
            // of 10 blocks, 80 words and 80 bits in all. The poke comes before the check on 64, so
            // the places past the bound are still damaged and must be counted.
            kit::poke_word(file(0), b * 1024 + w * 100, b ^ (1 << w));
            // Places are numbered b * 8 + w, so the last one listed is word 700 of block 7, number
            // 63. Blocks 8 and 9 hold the 16 left over.
            if (b * 8 + w >= 64)
                continue;
            char place[128];
            // The first place has no comma before it; in the text its leading space follows the
            // colon after "80 bits".
            std::snprintf(place, sizeof place, "%s block %d word %d xor 0x%08x", listed.empty() ? "" : ",", b,
                          w * 100, 1u << w);
            listed += place;
            std::snprintf(place, sizeof place, "%s{\"block\":%d,\"word\":%d,\"xor\":%u}",
                          json.empty() ? "" : ",", b, w * 100, 1u << w);
            json += place;
        }
    kit::result r = audit({"--files", "1"});
    EXPECT_EQ(r.out, file(0) + ": bad blocks 0-9 (10): bitflips, 80 words, 80 bits:" + listed +
                         ", and 16 more\n" + summary(1, 1, 10, 10, 0, 1));
    r = audit({"--files", "1", "--json"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "{\"kind\":\"bad\",\"index\":0,\"name\":\"" + file(0) +
                  "\",\"first\":0,\"count\":10,\"cause\":\"bitflips\",\"words\":80,\"bits\":80,\"flips\":[" +
                  json + "],\"unlisted\":16}");
}

// --dump DIR: the bytes of each bad block as read, one new file each in
// DIR; a file already there is never replaced.
TEST_F(Audit, DumpWritesEachBadBlockAsReadAndReplacesNothing)
{
    make(2, 4);
    kit::mark_block(file(0), 1);
    // Word 9 of block 2 becomes 2 xor 256, one flipped bit. Blocks 1 and 2 of f0 are neighbours
    // but differ in cause, so they are two findings and not one run.
    kit::poke_word(file(0), 2 * 1024 + 9, 2 ^ 0x100);
    kit::write_at(file(1), 3 * 4096, std::string(4096, '\0'));
    const std::string dump = dir / "dump";
    std::filesystem::create_directory(dump);
    const std::string lines = file(0) + ": bad block 1 (1): marker\n" + file(0) +
                              ": bad block 2 (1): bitflips, 1 word, 1 bit: block 2 word 9 xor 0x00000100\n" +
                              file(1) + ": bad block 3 (1): zeros\n" + summary(2, 2, 8, 3, 0, 3);
    kit::result r = audit({"--files", "2", "--dump", dump});
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 5);
    const std::string whole = kit::read_file(file(0));
    // Dumps are named by file index and block number, so "0-2.block" is block 2 of f0. The damaged
    // bytes are compared with those in the file, not with the pattern that belongs there.
    EXPECT_TRUE(kit::read_file(dump + "/0-1.block") == whole.substr(4096, 4096));
    EXPECT_TRUE(kit::read_file(dump + "/0-2.block") == whole.substr(2 * 4096, 4096));
    EXPECT_TRUE(kit::read_file(dump + "/1-3.block") == std::string(4096, '\0'));
    // Counts the directory's entries: no good block was dumped and nothing else was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dump), {}), 3);

    // Again, with one dump changed and another a link to a file of the set.
    kit::write_at(dump + "/0-2.block", 0, "kept");
    std::filesystem::remove(dump + "/1-3.block");
    // A dump that followed this link would write into a file of the set. The create has to fail on
    // the link itself, and f1 is compared at the end to show it was not touched.
    std::filesystem::create_symlink(file(1), dump + "/1-3.block");
    r = audit({"--files", "2", "--dump", dump});
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "sweepaudit: " + dump + "/0-1.block: create: File exists\n" + "sweepaudit: " + dump +
                         "/0-2.block: create: File exists\n" + "sweepaudit: " + dump +
                         "/1-3.block: create: File exists\n");
    // The report is the same as before, but a dump that could not be made gives status 3 in place
    // of the 5 for findings.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(kit::read_file(dump + "/0-2.block").substr(0, 4), "kept");
    // f1 is still three patterned blocks followed by the zeroed one.
    EXPECT_TRUE(kit::read_file(file(1)) == kit::patterned_bytes(3) + std::string(4096, '\0'));

    // The dump directory is opened before the audit starts: although the set has bad blocks,
    // nothing is printed, and the status is 2, for a run that was stopped.
    r = audit({"--files", "2", "--dump", dir / "nowhere"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sweepaudit: " + dir / "nowhere" +
                         ": open (to dump bad blocks into): No such file or directory\n");
    EXPECT_EQ(r.status, 2);

    // A FIFO nobody reads, or a plain file, named as DIR: refused at once,
    // without waiting for a reader.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    kit::write_file(dir / "plain", "");
    for (const char* not_dir : {"fifo", "plain"}) {
        r = audit({"--files", "2", "--dump", dir / not_dir});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "sweepaudit: " + dir / not_dir + ": open (to dump bad blocks into): Not a directory\n");
        EXPECT_EQ(r.status, 2);
    }
}

// On a full disk every dump after the first that failed would fail too:
// the one is told, removed, and dumping stops; the audit goes on.
TEST_F(Audit, DumpStopsAtTheFirstBlockThatDoesNotFit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    make(1, 4);
    for (int b = 0; b < 4; ++b)
        kit::mark_block(file(0), b);
    const std::string dump = dir / "dump";
    std::filesystem::create_directory(dump);
    // Blocks 0 and 1 fill the 8 KiB. Block 2 fails and its partial file is removed, and block 3 is
    // not tried, which is why stderr has one failure and 2 files remain.
    kit::mount small("tmpfs", "tmpfs", dump, "size=8k"); // two blocks
    kit::result r = audit({"--files", "1", "--dump", dump});
    EXPECT_EQ(r.out, file(0) + ": bad blocks 0-3 (4): marker\n" + summary(1, 1, 4, 4, 0, 1));
    EXPECT_EQ(r.err, "sweepaudit: " + dump +
                         "/0-2.block: write (removed): No space left on device\nsweepaudit: " + dump +
                         ": no more bad blocks will be dumped\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dump), {}), 2);
}

TEST_F(Audit, DumpStopsAtAThousandBlocksAndSaysSoOnce)
{
    // Two blocks more than the bound. The contents of blocks 200000 to 201001 are written over the
    // whole file, so its 1002 blocks form a single misplaced run.
    kit::write_patterned(file(0), 1002);
    kit::write_at(file(0), 0, kit::patterned_bytes(1002, 200000));
    const std::string dump = dir / "dump";
    std::filesystem::create_directory(dump);
    kit::result r = audit({"--files", "1", "--dump", dump});
    EXPECT_EQ(r.out, file(0) + ": bad blocks 0-1001 (1002): misplaced, holds 200000 to 201001\n" +
                         summary(1, 1, 1002, 1002, 0, 1));
    EXPECT_EQ(r.err, "sweepaudit: " + dump + ": 1000 bad blocks dumped, no more will be\n");
    // Reaching the bound is not a failure: the status stays 5, unlike a dump that could not be
    // written. Blocks 0 to 999 are the ones kept.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dump), {}), 1000);
    EXPECT_TRUE(std::filesystem::exists(dump + "/0-999.block"));
}

TEST_F(Audit, ThePatternsOfBlock0AndBlock123456AreIntact)
{
    // Block 0 is zeros and block 123456 the marker: neither is a finding.
    // The file is sparse: the hole before block 123455 reads as zeros, so
    // block 1 and on are bad up to it.
    int fd = ::open(file(0).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Blocks 123455 to 123457 are written at their own places, so the block that holds the marker
    // sits between two ordinary ones. The file is then 123458 blocks long, with bad blocks 1 to
    // 123454 and an intact block 0, though only 12 KiB were written.
    const std::string tail = kit::patterned_bytes(3, 123455);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 123455 * 4096), static_cast<ssize_t>(tail.size()));
    ::close(fd);
    kit::result r = audit({"--files", "1", "--json"});
    EXPECT_EQ(r.out,
              "{\"kind\":\"bad\",\"index\":0,\"name\":\"" + file(0) +
                  "\",\"first\":1,\"count\":123454,\"cause\":\"zeros\"}\n"
                  "{\"kind\":\"summary\",\"names\":1,\"files\":1,\"blocks\":123458,\"bad_blocks\":123454,"
                  "\"unreadable_blocks\":0,\"findings\":1}\n");
}

TEST_F(Audit, EmptyPrefixAndPrefixEndingInASlashNameTheFilesInADirectory)
{
    // The file's whole name is its index, so an empty prefix must name "0" in the working
    // directory. The report shows that name with no directory before it.
    kit::write_patterned(dir / "0", 2);
    kit::mark_block(dir / "0", 1);
    kit::run_options in_dir;
    in_dir.cwd = dir.path();
    kit::result r = kit::run_kit("sweepaudit", {"--files", "1", ""}, in_dir);
    EXPECT_EQ(r.out, "0: bad block 1 (1): marker\n" + summary(1, 1, 2, 1, 0, 1));
    r = kit::run_kit("sweepaudit", {"--files", "1", dir.path() + "/"});
    EXPECT_EQ(r.out, dir / "0: bad block 1 (1): marker\n" + summary(1, 1, 2, 1, 0, 1));
}

TEST_F(Audit, FilesAreLeftAsTheyWere)
{
    make(2, 3);
    kit::mark_block(file(1), 1);
    const std::string before = kit::read_file(file(1));
    // Reading may move the access time, so only the modification time and the contents are
    // compared. The time needs both its seconds and its nanoseconds, as a write soon after could
    // leave the seconds equal.
    struct stat st_before {};
    ASSERT_EQ(::stat(file(1).c_str(), &st_before), 0);
    ASSERT_EQ(audit({"--files", "2"}).status, 5);
    struct stat st_after {};
    ASSERT_EQ(::stat(file(1).c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_TRUE(kit::read_file(file(1)) == before);
}

// Names the audit must quote: control characters, a quote and a backslash,
// valid UTF-8 and bytes that are not.
class Names : public testing::Test {
  protected:
    kit::temp_dir dir;

    // Block 0 is marked so that the report has a finding line to carry the name. The files of
    // earlier stems stay in the directory, but each audit looks at one name only. "--json" goes in
    // front, since after the prefix it would be read as an operand.
    kit::result audit_one(const std::string& stem, bool json)
    {
        kit::write_patterned(dir / (stem + "0"), 1);
        kit::mark_block(dir / (stem + "0"), 0);
        std::vector<std::string> args{"--files", "1", dir / stem};
        if (json)
            args.insert(args.begin(), "--json");
        return kit::run_kit("sweepaudit", args);
    }
};

struct name_case {
    std::string stem; // the file's name before its index
    std::string text; // as a human report writes it
    std::string json; // as the JSON string holds it, quotes left out
    bool hex;         // whether name_hex must follow
};

const name_case NAME_CASES[] = {
    {"plain-", "plain-", "plain-", false},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false},
    {"a\nb\tc\rd\x1b[31me\x7f", "a\\nb\\tc\\rd\\033[31me\\177", "a\\nb\\tc\\rd\\u001b[31me\\u007f", false},
    {"q\"b\\s", "q\"b\\\\s", "q\\\"b\\\\s", false},
    {"\x01\x08\x0c\x1f", "\\001\\010\\014\\037", "\\u0001\\b\\f\\u001f", false},
    {"bad\xff", "bad\xff", "bad\xef\xbf\xbd", true},
    // An overlong '/', a surrogate, a sequence cut short, a lone
    // continuation byte, a code point past U+10FFFF: one U+FFFD a byte.
    {"o\xc0\xaf", "o\xc0\xaf", "o\xef\xbf\xbd\xef\xbf\xbd", true},
    {"s\xed\xa0\x80", "s\xed\xa0\x80", "s\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true},
    {"c\xe2\x82-", "c\xe2\x82-", "c\xef\xbf\xbd\xef\xbf\xbd-", true},
    {"l\x80", "l\x80", "l\xef\xbf\xbd", true},
    {"p\xf4\x90\x80\x80", "p\xf4\x90\x80\x80", "p\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true},
};

// The bytes are taken as unsigned: a signed 0x80 would be widened to ffffff80, and the buffer for
// two digits would cut it to "ff".
std::string hex_of(const std::string& bytes)
{
    std::string hex;
    char pair[3];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

TEST_F(Names, TextEscapesControlCharactersAndBackslashesAsDiagnosticsDo)
{
    for (const auto& c : NAME_CASES) {
        kit::result r = audit_one(c.stem, false);
        // The message on failure gives the stem in hex, since its control characters could garble
        // the terminal.
        EXPECT_EQ(r.out,
                  dir.path() + "/" + c.text + "0: bad block 0 (1): marker\n" + summary(1, 1, 1, 1, 0, 1))
            << hex_of(c.stem);
        EXPECT_EQ(r.status, 5);
    }
}

TEST_F(Names, JsonNamesAreValidUtf8WithTheExactBytesInHexWhenNeeded)
{
    for (const auto& c : NAME_CASES) {
        kit::result r = audit_one(c.stem, true);
        const std::string name = dir.path() + "/" + c.stem + "0";
        std::string head = "{\"kind\":\"bad\",\"index\":0,\"name\":\"" + dir.path() + "/" + c.json + "0\"";
        // The hex covers the full name with directory and index, not just the stem, so a reader
        // can open the file from it alone.
        if (c.hex)
            head += ",\"name_hex\":\"" + hex_of(name) + "\"";
        // Only the first line is compared. Without any newline, npos + 1 wraps to 0 and the empty
        // string fails the test.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
                  head + ",\"first\":0,\"count\":1,\"cause\":\"marker\"}\n")
            << hex_of(c.stem);
    }
}

// jq is the JSON reader here: each line must parse on its own as one
// object, and its name must decode to the name itself, or, where bytes
// were replaced, to the name with U+FFFD in their places.
TEST_F(Names, EveryJsonLineParsesAndItsNameDecodesToTheNameMeant)
{
    const std::string jq = kit::find_on_path("jq");
    if (jq.empty())
        GTEST_SKIP() << "no jq on PATH (Debian package jq; tools/deps installs it)";
    for (const auto& c : NAME_CASES) {
        kit::result r = audit_one(c.stem, true);
        const std::string out = dir / "out.jsonl";
        kit::write_file(out, r.out);
        // -R hands jq each line as a plain string, and fromjson must then parse that line on its
        // own. -j adds no newlines, and the fields end in NUL instead, because a name may hold a
        // newline but not a NUL. Absent fields come out as "-".
        kit::result parsed = kit::run(
            {jq, "-R", "-j",
             "fromjson | .kind, \"\\u0000\", (.name // \"-\"), \"\\u0000\", (.name_hex // \"-\"), \"\\u0000\"",
             out});
        ASSERT_EQ(parsed.status, 0) << parsed.err << r.out;
        std::vector<std::string> fields;
        std::stringstream all(parsed.out);
        // Every field ends in NUL, the last one too, so the loop yields three for each line and no
        // empty one at the end.
        for (std::string field; std::getline(all, field, '\0');)
            fields.push_back(field);
        const std::string name = dir.path() + "/" + c.stem + "0";
        // The finding gives three fields and the summary, which has no name, the other three. Rows
        // that need hex have no JSON escapes in their `json`, so that string is already the
        // decoded name; the other rows must decode to the exact name.
        const std::vector<std::string> expected = {
            "bad", c.hex ? dir.path() + "/" + c.json + "0" : name, c.hex ? hex_of(name) : "-", "summary", "-",
            "-"};
        EXPECT_EQ(fields, expected) << hex_of(c.stem);
    }
}

// Seen together, these tests rank the statuses: 5 for findings gives way to 3 when the report is
// lost, and 2 is for an audit that stops before its summary.
class Statuses : public audit_test::set_test {};

TEST_F(Statuses, AReportThatCannotBeWrittenEndsTheFinishedAuditWithStatus3)
{
    if (dev_full_missing())
        GTEST_SKIP() << "no /dev/full here to make a write fail";
    make(3, 2);
    kit::run_options full;
    // Opening /dev/full works and only writing fails, so the audit runs to its end before the loss
    // is told. The set is intact at first, which shows that status 3 does not depend on a finding.
    full.stdout_path = "/dev/full";
    kit::result r = audit({"--files", "3"}, full);
    EXPECT_EQ(r.err, "sweepaudit: could not write every report: No space left on device\n");
    EXPECT_EQ(r.status, 3);
    // Lost findings outrank the findings themselves.
    kit::mark_block(file(1), 1);
    r = audit({"--files", "3"}, full);
    EXPECT_EQ(r.err, "sweepaudit: could not write every report: No space left on device\n");
    EXPECT_EQ(r.status, 3);
}

// A closed standard output stays closed to writes: the report is told as
// lost, never thrown away in silence, and no file of the set takes its
// place.
TEST_F(Statuses, AClosedStandardOutputLosesTheReportAndSaysSo)
{
    make(3, 2);
    kit::run_options closed;
    // open() hands out the lowest free descriptor, so with 1 closed the first file opened could
    // become standard output. The comparison of f0 at the end shows that the report did not land
    // in it.
    closed.closed_fds = {1};
    kit::result r = audit({"--files", "3"}, closed);
    EXPECT_EQ(r.err, "sweepaudit: could not write every report: Bad file descriptor\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(kit::read_file(file(0)), kit::patterned_bytes(2));
}

TEST_F(Statuses, OutOfDescriptorsStopsTheAuditWithStatus2AndNoSummary)
{
    make(2, 2);
    kit::mark_block(file(1), 1);
    // With no descriptor free the first open fails; with one, every open
    // has it, as each file is closed before the next is opened. (Under
    // AddressSanitizer, the leak check at exit would want descriptors too.)
    for (int free : {0, 1}) {
        // env sets the variables for this one run, so the preloaded library acts on the audit and
        // not on the test program.
        kit::result r = kit::run({"/usr/bin/env", "LD_PRELOAD=" SWEEPKIT_NOFILE_LIBRARY,
                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                  "SWEEPKIT_FREE_FDS=" + std::to_string(free), kit::bin("sweepaudit"),
                                  "--files", "2", prefix});
        if (free == 0) {
            EXPECT_EQ(r.out, "");
            // Running out of descriptors says nothing about f0, so it is told on stderr and ends
            // the run, while an open that fails for the file's own sake, as ELOOP above, is a
            // finding and the audit goes on.
            EXPECT_EQ(r.err, "sweepaudit: " + file(0) + ": open: Too many open files\n");
            EXPECT_EQ(r.status, 2);
        } else {
            // Both files are read with a single free descriptor, so one left open after f0 would
            // have made f1 fail.
            EXPECT_EQ(r.out, file(1) + ": bad block 1 (1): marker\n" + audit_test::summary(2, 2, 4, 1, 0, 1));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 5);
        }
    }
}

TEST_F(Statuses, APipeClosedEarlyEndsTheAuditBySigpipe)
{
    int fds[2];
    // The read end is closed before the fork, so neither process holds it and the child's first
    // write finds no reader. No files are made: the lines for the missing names are output enough.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        // An ignored signal stays ignored across exec, so if the test program was started with
        // SIGPIPE ignored, the audit would get EPIPE and exit instead of being killed.
        std::signal(SIGPIPE, SIG_DFL);
        const std::string bin = kit::bin("sweepaudit");
        ::execl(bin.c_str(), bin.c_str(), prefix.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // An ordinary exit fails here and shows its status; 127 would mean that the program could not
    // be started.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "exit status " << WEXITSTATUS(wstatus);
    EXPECT_EQ(WTERMSIG(wstatus), SIGPIPE);
}

TEST_F(Statuses, OnATerminalTheProgressLineIsErasedBeforeEveryReportLineAndAtTheEnd)
{
    make(3, 200);
    // The damage is in the middle file, so the finding has to be printed while progress is being
    // shown.
    kit::mark_block(file(1), 150);
    kit::run_options terminal;
    terminal.stderr_terminal = true;
    kit::result r = audit({"--files", "3"}, terminal);
    EXPECT_EQ(r.out, file(1) + ": bad block 150 (1): marker\n" + summary(3, 3, 600, 1, 0, 1));
    EXPECT_EQ(r.status, 5);
    // Back to the first column, then the terminal's sequence to clear to the end of the line. Only
    // stderr is a terminal in this run, so the report on stdout must hold none of it.
    const std::string erase = "\r\033[K";
    EXPECT_EQ(r.err.rfind(erase + "sweepaudit: ", 0), 0u) << r.err;
    // Speed and counts differ from run to run, so only fixed words of the progress line are looked
    // for.
    EXPECT_NE(r.err.find(" names, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" MiB/s"), std::string::npos) << r.err;
    // A shorter string would make the subtraction below wrap and substr() throw.
    ASSERT_GE(r.err.size(), erase.size());
    EXPECT_EQ(r.err.substr(r.err.size() - erase.size()), erase) << "not erased at the end: " << r.err;
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << "the progress is not one line: " << r.err;
}

} // namespace
