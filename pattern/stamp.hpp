// The stamped format: every 512-byte sector of a block says what it is, the
// set, file, block and sector it belongs to and the write that made it, so
// that a block read back from the wrong file, the wrong place or an older
// write names where it came from. The patterned format stays the default.
#pragma once

#include "pattern.hpp"

#include <cstddef>
#include <cstdint>

namespace stamp {

using pattern::word;

inline constexpr std::size_t SECTOR_WORDS = 128;
inline constexpr std::size_t SECTORS = pattern::BLOCK_WORDS / SECTOR_WORDS;
// Bytes "STMP" in host byte order, as the patterned format's words are.
inline constexpr std::uint32_t MAGIC = 0x504d5453;
inline constexpr std::uint32_t VERSION = 1;
// Words 0 to 9 of a sector are its header, the rest its fill.
inline constexpr std::size_t HEADER_WORDS = 10;
inline constexpr std::uint32_t FIRST_GENERATION = 1;

// Where a stamped sector belongs and which write made it.
struct origin {
    std::uint64_t set = 0;
    std::uint32_t file = 0;
    std::uint64_t block = 0;
    std::uint32_t sector = 0;
    std::uint32_t generation = 0;

    // The same block of the same write (the sector aside).
    [[nodiscard]] bool same_block(const origin& o) const
    {
        return set == o.set && file == o.file && block == o.block && generation == o.generation;
    }
};

// The block of one write, in one file, as the audit expects it: the words of
// each sector's header that differ, made once per block.
struct expected {
    origin where;
    std::uint32_t check[SECTORS] = {};
};

// The check words of block where.block of file where.file at its generation.
[[nodiscard]] expected expect(const origin& where);

// Writes the whole block e stands for.
void fill(pattern::block out, const expected& e);

// Whether words are exactly the block e stands for: the hot path of a
// stamped audit, as cheap as the patterned compare.
[[nodiscard]] bool intact(pattern::const_block words, const expected& e);

// What one sector says of itself: whether its header is whole (magic,
// version, sector number in range and check word), and then where it
// belongs and whether its fill is the one its header makes.
struct sector_reading {
    bool stamped = false; // a whole header
    bool whole = false;   // and the fill its header makes
    origin from;
};
[[nodiscard]] sector_reading read_sector(const word* sector);

// What a block's stamped sectors say of the write that made it: the set of
// its first sector with a whole header, and the highest generation any of
// its sectors of that set has; a sector of another set in it changes
// neither.
struct block_reading {
    bool stamped = false; // a sector of it has a whole header
    std::uint64_t set = 0;
    std::uint32_t generation = 0;
};
[[nodiscard]] block_reading read_block(pattern::const_block words);

// The word the fill of a sector with check word c holds at word w of the
// block (w past the header of its sector).
[[nodiscard]] word fill_word(std::size_t w, std::uint32_t c);

} // namespace stamp
