// What a bad block holds instead of its pattern: the kinds of damage that
// tell how it came about, tried from the most telling to the least.
#pragma once

#include "pattern.hpp"
#include "stamp.hpp"

#include <array>
#include <bit>
#include <cstdint>

namespace audit {

enum class cause {
    intact,    // every word holds the block's own number
    marker,    // every word holds the marker: damage put there on purpose
    zeros,     // every word is 0: a hole, or a block never written
    misplaced, // every word holds one other block's number: written to the wrong place
    bitflips,  // 1 to 8 words off by at most 2 bits each
    torn,      // each 512-byte sector wholly right or wholly wrong, some right; in a
               // stamped set, whole sectors of more than one origin or generation
    other,     // anything else
    // A stamped set's: a whole block of another write than the one expected.
    stale,       // this block, at an older generation
    ahead,       // this block, at a newer generation
    misdirected, // another block of this set
    foreign,     // a block of another set
};

// "intact", "marker", "zeros", "misplaced", "bitflips", "torn", "other",
// "stale", "ahead", "misdirected", "foreign".
[[nodiscard]] const char* cause_name(cause c);

inline constexpr std::size_t SECTOR_WORDS = 512 / sizeof(pattern::word);
inline constexpr std::size_t SECTORS = pattern::BLOCK_WORDS / SECTOR_WORDS;
inline constexpr int MAX_FLIPPED_WORDS = 8;
inline constexpr int MAX_FLIPPED_BITS = 2;

// A word that is not its pattern: its offset in the block, and what it holds.
struct wrong_word {
    std::uint32_t word = 0;
    pattern::word found = 0;
    pattern::word expected = 0;
};

struct diagnosis {
    cause why = cause::intact;
    pattern::word holds = 0;   // misplaced: the number every word holds
    std::uint32_t words = 0;   // bitflips, other: words that differ from the pattern
    std::uint32_t bits = 0;    // bitflips: bits that differ
    std::uint32_t sectors = 0; // torn: sectors that hold no right word
    // Where, so that a flipped bit can be told from a bad line or a bad
    // sector: bitflips, each flipped word in word order (words of them);
    // torn, a bit for each wrong sector (bit s for sector s); other, the
    // first wrong word.
    std::array<wrong_word, MAX_FLIPPED_WORDS> flips{};
    std::uint8_t wrong_sectors = 0;
    wrong_word first_wrong;
    // A stamped set's block: stale, ahead, misdirected and foreign, what it
    // holds; torn, what each wrong sector holds.
    bool stamped = false;
    std::uint64_t own_set = 0;
    stamp::origin from;
    std::uint32_t expected_generation = 0;
    stamp::origin sector_from[SECTORS];
};

// The words of a block against what each should hold, expected(w): a few
// flipped bits (1 to 8 words, at most 2 bits each) are bitflips, anything
// else is other, with the first wrong word. wrong is the count of words
// that differ, at least one.
template <class Expected>
void word_by_word(pattern::const_block words, Expected expected, std::uint32_t wrong, diagnosis& d)
{
    if (wrong <= MAX_FLIPPED_WORDS) {
        std::uint32_t bits = 0;
        std::uint32_t listed = 0;
        bool slight = true;
        for (std::uint32_t w = 0; w < pattern::BLOCK_WORDS; ++w) {
            const pattern::word x = words[w];
            const pattern::word e = expected(w);
            if (x == e)
                continue;
            const int flipped = std::popcount(static_cast<std::uint32_t>(x ^ e));
            bits += static_cast<std::uint32_t>(flipped);
            slight = slight && flipped <= MAX_FLIPPED_BITS;
            d.flips[listed++] = {w, x, e};
        }
        if (slight) {
            d.why = cause::bitflips;
            d.words = wrong;
            d.bits = bits;
            return;
        }
    }
    d.why = cause::other;
    d.words = wrong;
    std::uint32_t w = 0;
    while (words[w] == expected(w))
        ++w;
    d.first_wrong = {w, words[w], expected(w)};
}

// What block number k holds, given its words.
[[nodiscard]] diagnosis classify(pattern::const_block words, std::int64_t k);

} // namespace audit
