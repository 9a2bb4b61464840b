#include "classify.hpp"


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
    case cause::stale:
        return "stale";
    case cause::ahead:
        return "ahead";
    case cause::misdirected:
        return "misdirected";
    case cause::foreign:
        return "foreign";
    case cause::other:
        break;
    }
    return "other";
}

// A set where every file has a bad block must cost little more to audit
// than a clean one, so the common causes are settled by the block check's
// own fast count: a uniform block by one count against its first word, a
// few flipped words by looking at those words only. Only the rest is
// counted sector by sector.
diagnosis classify(pattern::const_block words, std::int64_t k)
{
    const word v = pattern::block_value(k);
    const std::uint32_t wrong = pattern::mismatches(words, v);
    diagnosis d;
    if (wrong == 0)
        return d;
    if (pattern::mismatches(words, words[0]) == 0) {
        const word first = words[0];
        d.why = first == pattern::MARKER ? cause::marker : first == 0 ? cause::zeros : cause::misplaced;
        d.holds = d.why == cause::misplaced ? first : 0;
        return d;
    }
    const auto pattern_word = [v](std::uint32_t) { return v; };
    if (wrong <= MAX_FLIPPED_WORDS) {
        word_by_word(words, pattern_word, wrong, d);
        if (d.why == cause::bitflips)
            return d;
    }
    std::uint32_t right_sectors = 0;
    std::uint32_t wrong_sectors = 0;
    std::uint8_t wrong_mask = 0;
    for (std::size_t s = 0; s < SECTORS; ++s) {
        std::uint32_t right = 0;
        for (std::size_t w = s * SECTOR_WORDS; w < (s + 1) * SECTOR_WORDS; ++w)
            right += static_cast<std::uint32_t>(words[w] == v);
        right_sectors += right == SECTOR_WORDS;
        wrong_sectors += right == 0;
        if (right == 0)
            wrong_mask = static_cast<std::uint8_t>(wrong_mask | 1u << s);
    }
    d = {};
    if (right_sectors > 0 && right_sectors + wrong_sectors == SECTORS) {
        d.why = cause::torn;
        d.sectors = wrong_sectors;
        d.wrong_sectors = wrong_mask;
        return d;
    }
    word_by_word(words, pattern_word, wrong, d);
    return d;
}

} // namespace audit
