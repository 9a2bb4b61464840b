// What a bad block holds instead of its pattern: the kinds of damage that
// tell how it came about, tried from the most telling to the least.
#pragma once

#include "pattern.hpp"

#include <cstdint>

namespace audit {

enum class cause {
    intact,    // every word holds the block's own number
    marker,    // every word holds the marker: damage put there on purpose
    zeros,     // every word is 0: a hole, or a block never written
    misplaced, // every word holds one other block's number: written to the wrong place
    bitflips,  // 1 to 8 words off by at most 2 bits each
    torn,      // each 512-byte sector wholly right or wholly wrong, some right
    other,     // anything else
};

// "intact", "marker", "zeros", "misplaced", "bitflips", "torn", "other".
[[nodiscard]] const char* cause_name(cause c);

inline constexpr std::size_t SECTOR_WORDS = 512 / sizeof(pattern::word);
inline constexpr int MAX_FLIPPED_WORDS = 8;
inline constexpr int MAX_FLIPPED_BITS = 2;

struct diagnosis {
    cause why = cause::intact;
    pattern::word holds = 0;   // misplaced: the number every word holds
    std::uint32_t words = 0;   // bitflips, other: words that differ from the pattern
    std::uint32_t bits = 0;    // bitflips: bits that differ
    std::uint32_t sectors = 0; // torn: sectors that hold no right word
};

// What block number k holds, given its words.
[[nodiscard]] diagnosis classify(pattern::const_block words, std::int64_t k);

} // namespace audit
