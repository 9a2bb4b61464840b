// sweepverify: one block per read, one line per block that differs from its
// pattern, and the stop on a read that returns part of a block.
#include "verifier.hpp"

#include <vector>

namespace {

using verifier::bad_blocks;
using verifier::SINGLE;

// GoogleTest builds a new fixture for every test and every parameter value, so each run starts
// with its own scratch set.
class SweepVerify : public verifier::set_test {};

// Block 3 holds 3 in every word, so a value of 3 here would be no damage at all.
struct wrong_word {
    int position; // within block 3
    std::int32_t value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type.
void PrintTo(const wrong_word& c, std::ostream* os)
{
    *os << "word " << c.position << " of block 3 set to " << c.value;
}

// set_test is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SweepVerifyWrongWord : public SweepVerify, public testing::WithParamInterface<wrong_word> {};

TEST_P(SweepVerifyWrongWord, OneWrongWordInBlock3GivesOneLineWith3)
{
    make(0, 6);
    // A block is 1024 words: position 1023 is word 4095 of the file, the last before block 4.
    kit::poke_word(file(0), 3 * 1024 + GetParam().position, GetParam().value);
    kit::result r = verify(SINGLE);
    EXPECT_EQ(r.err, bad_blocks({3}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// Both ends and the middle of the block are tried. 3 | 0x100 is 259, whose low byte is still
// right, and 3 | INT32_MIN differs in the sign bit alone.
INSTANTIATE_TEST_SUITE_P(Positions, SweepVerifyWrongWord,
                         testing::Values(wrong_word{0, 4}, wrong_word{1, 2}, wrong_word{511, 0},
                                         wrong_word{512, -3}, wrong_word{1022, 3 | 0x100},
                                         wrong_word{1023, 3 | INT32_MIN}, wrong_word{1023, 123456}));

struct damage_case {
    std::vector<std::int64_t> damaged;
    std::string reported;
};

void PrintTo(const damage_case& c, std::ostream* os)
{
    *os << "blocks " << verifier::listed(c.damaged) << " damaged";
}

class SweepVerifyDamage : public SweepVerify, public testing::WithParamInterface<damage_case> {};

TEST_P(SweepVerifyDamage, EveryDamagedBlockGivesOneLineInBlockOrder)
{
    make(0, 10);
    for (std::int64_t b : GetParam().damaged)
        kit::mark_block(file(0), b);
    kit::result r = verify(SINGLE);
    EXPECT_EQ(r.err, GetParam().reported);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

// Neighbours 2 and 3 must give two lines, and {8, 1, 5} shows that the order of damaging does not
// matter.
INSTANTIATE_TEST_SUITE_P(Blocks, SweepVerifyDamage,
                         testing::Values(damage_case{{}, ""}, damage_case{{0}, bad_blocks({0})},
                                         damage_case{{9}, bad_blocks({9})}, damage_case{{5}, bad_blocks({5})},
                                         damage_case{{2, 3}, bad_blocks({2, 3})},
                                         damage_case{{8, 1, 5}, bad_blocks({1, 5, 8})}));

TEST_F(SweepVerify, CleanFilesOfOddBlockCountsGiveNothing)
{
    // Lengths run 1, 3, 5 up to 15 blocks.
    for (int j = 0; j < 8; ++j)
        make(j, 2 * j + 1);
    verifier::expect_silent_success(verify(SINGLE));
}

TEST_F(SweepVerify, FindingsInSeveralFilesAllLeaveStatus0)
{
    make(0, 3, {1});
    make(1, 1, {0});
    make(2, 5, {0, 4});
    kit::result r = verify(SINGLE);
    // The lines carry no file name, and block numbers start again at 0 in each file.
    EXPECT_EQ(r.err, bad_blocks({1, 0, 0, 4}));
    EXPECT_EQ(r.status, 0);
}

struct short_file {
    // Also the block where the stop is expected: 12 whole blocks are 0 to 11, so the short read
    // begins at 12.
    std::int64_t whole_blocks; // before the 100 bytes that end the file
    std::vector<std::int64_t> damaged;
    // Lines for file 1 alone; the test puts file 0's line before them.
    std::string reported;
};

void PrintTo(const short_file& c, std::ostream* os)
{
    *os << c.whole_blocks << " blocks and 100 bytes, blocks " << verifier::listed(c.damaged) << " damaged";
}

class SweepVerifyShortRead : public SweepVerify, public testing::WithParamInterface<short_file> {};

TEST_P(SweepVerifyShortRead, StopsAfterTheWholeBlocksAndReadsNoHigherIndex)
{
    make(0, 3, {2});
    kit::write_file(file(1), kit::patterned_bytes(GetParam().whole_blocks) + std::string(100, '\x07'));
    for (std::int64_t b : GetParam().damaged)
        kit::mark_block(file(1), b);
    make(2, 4, {1}); // a report from here would mean the run went on
    make(999, 4, {3});
    kit::result r = verify(SINGLE);
    verifier::expect_short_read_stop(r, SINGLE, bad_blocks({2}) + GetParam().reported, file(1),
                                     GetParam().whole_blocks, "rc == (4096)");
}

// With 0 whole blocks the very first read is short; with block 11 of 12 damaged, its line must
// still come out before the diagnostic.
INSTANTIATE_TEST_SUITE_P(Lengths, SweepVerifyShortRead,
                         testing::Values(short_file{0, {}, ""}, short_file{1, {}, ""},
                                         short_file{1, {0}, bad_blocks({0})},
                                         short_file{3, {0, 2}, bad_blocks({0, 2})},
                                         short_file{12, {11}, bad_blocks({11})}));

} // namespace
