#include "stamp_classify.hpp"

#include <cstring>

namespace audit {
namespace {

using pattern::BLOCK_WORDS;
using pattern::word;

alignas(64) word own[BLOCK_WORDS];

} // namespace

void stamped_set::decide(int file, std::int64_t k, pattern::const_block words)
{
    if (pattern::intact(words, pattern::MARKER))
        return;
    state_ = state::patterned;
    for (std::size_t s = 0; s < stamp::SECTORS; ++s) {
        const stamp::sector_reading r = stamp::read_sector(words.data() + s * stamp::SECTOR_WORDS);
        if (!r.stamped)
            continue;
        state_ = state::stamped;
        set_ = r.from.set;
        expected_ = asked_ ? *asked_ : r.from.generation;
        highest_ = expected_;
        known_file_ = file;
        known_block_ = k;
        return;
    }
}

// A block of another write is told by the headers of its sectors, each
// checked by its own check word and fill, so that it names where it came
// from; only a block with a sector that is none of its own and no whole
// stamped one is held word by word against its own, as a patterned block
// is against its pattern.
diagnosis stamped_set::classify(pattern::const_block words, const stamp::expected& e)
{
    stamp::fill(pattern::block(own, BLOCK_WORDS), e);
    diagnosis d;
    d.stamped = true;
    d.own_set = set_;
    d.expected_generation = e.where.generation;
    if (pattern::mismatches(words, words[0]) == 0) {
        const word first = words[0];
        d.why = first == pattern::MARKER ? cause::marker : first == 0 ? cause::zeros : cause::misplaced;
        d.holds = d.why == cause::misplaced ? first : 0;
        return d;
    }
    std::uint32_t wrong_sectors = 0;
    std::uint8_t wrong_mask = 0;
    bool all_whole = true;
    for (std::size_t s = 0; s < SECTORS; ++s) {
        const word* sector = words.data() + s * SECTOR_WORDS;
        if (std::memcmp(sector, own + s * SECTOR_WORDS, SECTOR_WORDS * sizeof(word)) == 0)
            continue;
        ++wrong_sectors;
        wrong_mask = static_cast<std::uint8_t>(wrong_mask | 1u << s);
        const stamp::sector_reading r = stamp::read_sector(sector);
        all_whole = all_whole && r.stamped && r.whole;
        d.sector_from[s] = r.from;
        if (r.stamped && r.whole)
            saw(r.from);
    }
    if (all_whole) {
        const stamp::origin& o = d.sector_from[0];
        bool one_block = wrong_sectors == SECTORS;
        for (std::size_t s = 0; s < SECTORS && one_block; ++s)
            one_block = d.sector_from[s].same_block(o) && d.sector_from[s].sector == s;
        if (one_block) {
            d.from = o;
            if (o.set != e.where.set)
                d.why = cause::foreign;
            else if (o.file != e.where.file || o.block != e.where.block)
                d.why = cause::misdirected;
            else
                d.why = o.generation < e.where.generation ? cause::stale : cause::ahead;
            return d;
        }
        d.why = cause::torn;
        d.sectors = wrong_sectors;
        d.wrong_sectors = wrong_mask;
        return d;
    }
    std::uint32_t wrong = 0;
    for (std::size_t w = 0; w < BLOCK_WORDS; ++w)
        wrong += static_cast<std::uint32_t>(words[w] != own[w]);
    word_by_word(words, [](std::uint32_t w) { return own[w]; }, wrong, d);
    return d;
}

bool stamped_set::follows(const diagnosis& first, std::int64_t count, const diagnosis& d)
{
    switch (d.why) {
    case cause::stale:
    case cause::ahead:
        return d.from.generation == first.from.generation;
    case cause::misdirected:
    case cause::foreign:
        return d.from.set == first.from.set && d.from.file == first.from.file &&
               d.from.generation == first.from.generation &&
               d.from.block == first.from.block + static_cast<std::uint64_t>(count);
    default:
        return true;
    }
}

} // namespace audit
