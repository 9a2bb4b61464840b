// sweepverifypair: two blocks per read, at most one line per pair, named by
// the pair's first block; a file of an odd number of blocks stops the run.
#include "verifier.hpp"

#include <vector>

namespace {

using verifier::bad_blocks;
using verifier::PAIR;

class SweepVerifyPair : public verifier::set_test {};

struct pair_case {
    std::int64_t blocks;
    std::vector<std::int64_t> damaged;
    std::string reported;
};

void PrintTo(const pair_case& c, std::ostream* os)
{
    *os << c.blocks << " blocks, blocks " << verifier::listed(c.damaged) << " damaged";
}

class SweepVerifyPairDamage : public SweepVerifyPair, public testing::WithParamInterface<pair_case> {};

TEST_P(SweepVerifyPairDamage, OneLinePerDamagedPairWithItsFirstBlock)
{
    make(0, GetParam().blocks);
    for (std::int64_t b : GetParam().damaged)
        kit::mark_block(file(0), b);
    kit::result r = verify(PAIR);
    EXPECT_EQ(r.err, GetParam().reported);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SweepVerifyPairDamage,
    testing::Values(pair_case{8, {5}, bad_blocks({4})}, pair_case{8, {4}, bad_blocks({4})},
                    pair_case{8, {4, 5}, bad_blocks({4})}, pair_case{8, {5, 6}, bad_blocks({4, 6})},
                    pair_case{8, {0}, bad_blocks({0})}, pair_case{8, {1}, bad_blocks({0})},
                    pair_case{8, {7}, bad_blocks({6})}, pair_case{8, {0, 3, 7}, bad_blocks({0, 2, 6})},
                    pair_case{2, {}, ""}, pair_case{2, {1}, bad_blocks({0})}));

struct one_word {
    int word; // from the start of the file
    std::int64_t reported;
};

void PrintTo(const one_word& c, std::ostream* os)
{
    *os << "word " << c.word % 1024 << " of block " << c.word / 1024 << " wrong";
}

class SweepVerifyPairWord : public SweepVerifyPair, public testing::WithParamInterface<one_word> {};

TEST_P(SweepVerifyPairWord, EveryWordOfBothBlocksIsChecked)
{
    make(0, 6);
    std::int32_t right = GetParam().word / 1024;
    kit::poke_word(file(0), GetParam().word, right + 1);
    kit::result r = verify(PAIR);
    EXPECT_EQ(r.err, kit::bad_block_line(GetParam().reported));
    EXPECT_EQ(r.status, 0);
}

// Words 0, 511 and 1023 of the first block of pair (2, 3), then of the second.
INSTANTIATE_TEST_SUITE_P(Positions, SweepVerifyPairWord,
                         testing::Values(one_word{2048, 2}, one_word{2048 + 511, 2}, one_word{2048 + 1023, 2},
                                         one_word{3072, 2}, one_word{3072 + 511, 2},
                                         one_word{3072 + 1023, 2}));

TEST_F(SweepVerifyPair, SecondBlockIsComparedWithTheNextBlockNumber)
{
    // Both blocks of the pair holding the first block's number is damage.
    kit::write_file(file(0),
                    kit::patterned_bytes(2) + kit::patterned_bytes(1, 2) + kit::patterned_bytes(1, 2));
    kit::result r = verify(PAIR);
    EXPECT_EQ(r.err, bad_blocks({2}));
    EXPECT_EQ(r.status, 0);
}

struct short_file {
    std::string tail;     // what follows the first two blocks
    std::int64_t stop_at; // the block the stopping read began at
};

void PrintTo(const short_file& c, std::ostream* os)
{
    *os << "2 blocks and " << c.tail.size() << " bytes";
}

class SweepVerifyPairShortRead : public SweepVerifyPair, public testing::WithParamInterface<short_file> {};

TEST_P(SweepVerifyPairShortRead, StopsAfterTheWholePairsAndReadsNoHigherIndex)
{
    // The first pair of file 1 is damaged in its second block, so its line
    // shows that the pair was checked before the stop.
    make(0, 2, {0});
    kit::write_file(file(1), kit::patterned_bytes(2) + GetParam().tail);
    kit::mark_block(file(1), 1);
    make(2, 4, {2}); // a report from here would mean the run went on
    make(999, 2, {0});
    kit::result r = verify(PAIR);
    verifier::expect_short_read_stop(r, PAIR, bad_blocks({0, 0}), file(1), GetParam().stop_at,
                                     "rc == (4096*2)");
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SweepVerifyPairShortRead,
    testing::Values(short_file{kit::patterned_bytes(1, 2), 2}, short_file{std::string(100, '\x01'), 2},
                    short_file{kit::patterned_bytes(1, 2) + std::string(100, '\x01'), 2},
                    short_file{kit::patterned_bytes(2, 2) + kit::patterned_bytes(1, 4), 4}));

TEST_F(SweepVerifyPair, ShortFirstReadStopsAtBlock0)
{
    kit::write_file(file(0), std::string(100, '\0'));
    make(1, 2, {0});
    kit::result r = verify(PAIR);
    verifier::expect_short_read_stop(r, PAIR, "", file(0), 0, "rc == (4096*2)");
}

TEST_F(SweepVerifyPair, FileOfOneBlockStopsTheRun)
{
    make(0, 1);
    make(1, 2, {0});
    kit::result r = verify(PAIR);
    verifier::expect_short_read_stop(r, PAIR, "", file(0), 0, "rc == (4096*2)");
}

} // namespace
