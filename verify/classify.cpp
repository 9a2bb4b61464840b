#include "classify.hpp"

#include <bit>

namespace audit {

using pattern::word;

const char* cause_name(cause c)
{
    switch (c) {
    case cause::intact:
        return "intact";
    case cause::marker:
        return "marker";
    case cause::zeros:
        return "zeros";
    case cause::misplaced:
        return "misplaced";
    case cause::bitflips:
        return "bitflips";
    case cause::torn:
        return "torn";
    case cause::other:
        break;
    }
    return "other";
}

// Only bad blocks come here, a few in a set, so one plain pass that gathers
// every figure is all the speed it needs.
diagnosis classify(pattern::const_block words, std::int64_t k)
{
    const word v = pattern::block_value(k);
    const word first = words[0];
    std::uint32_t wrong = 0;
    std::uint32_t bits = 0;
    bool uniform = true;
    bool slight = true; // every wrong word is off by few bits
    std::uint32_t right_sectors = 0;
    std::uint32_t wrong_sectors = 0;
    for (std::size_t s = 0; s < pattern::BLOCK_WORDS; s += SECTOR_WORDS) {
        std::uint32_t right = 0;
        for (std::size_t w = s; w < s + SECTOR_WORDS; ++w) {
            const word x = words[w];
            uniform = uniform && x == first;
            if (x == v) {
                ++right;
                continue;
            }
            const int flipped = std::popcount(static_cast<std::uint32_t>(x ^ v));
            ++wrong;
            bits += static_cast<std::uint32_t>(flipped);
            slight = slight && flipped <= MAX_FLIPPED_BITS;
        }
        right_sectors += right == SECTOR_WORDS;
        wrong_sectors += right == 0;
    }

    diagnosis d;
    if (wrong == 0)
        return d;
    if (uniform) {
        d.why = first == pattern::MARKER ? cause::marker : first == 0 ? cause::zeros : cause::misplaced;
        d.holds = d.why == cause::misplaced ? first : 0;
    } else if (wrong <= MAX_FLIPPED_WORDS && slight) {
        d.why = cause::bitflips;
        d.words = wrong;
        d.bits = bits;
    } else if (right_sectors > 0 && right_sectors + wrong_sectors == pattern::BLOCK_WORDS / SECTOR_WORDS) {
        d.why = cause::torn;
        d.sectors = wrong_sectors;
    } else {
        d.why = cause::other;
        d.words = wrong;
    }
    return d;
}

} // namespace audit
