// The vocabulary every program of the kit shares: what a patterned file is,
// how the files of a set are named, and the two things done to a block in
// memory (filling it with the marker, comparing it with its pattern).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pattern {

using word = std::int32_t;

inline constexpr std::size_t BLOCK_SIZE = 4096;
inline constexpr std::size_t BLOCK_WORDS = BLOCK_SIZE / sizeof(word);
inline constexpr word MARKER = 123456;
inline constexpr int SET_SIZE = 1000;
inline constexpr std::size_t NAME_SIZE = 1024;

using block = std::span<word, BLOCK_WORDS>;
using const_block = std::span<const word, BLOCK_WORDS>;

// The value every word of block number k holds. Block numbers past the
// 32-bit range wrap, as a 32-bit word written for them would.
[[nodiscard]] constexpr word block_value(std::int64_t k)
{
    return static_cast<word>(static_cast<std::uint32_t>(k));
}

// Fills a block with the marker, whatever it held before.
void corrupt(block buffer);

// Fills a block with the pattern of block number k.
void fill(block buffer, std::int64_t k);

// Whether every word of the block holds value.
[[nodiscard]] bool intact(const_block words, word value);

// How many of the block's words differ from value; all of them are examined.
[[nodiscard]] std::uint32_t mismatches(const_block words, word value);

// Writes prefix followed by the decimal index into filename. Returns false,
// leaving no usable name, when the name would not fit: a cut name could
// point at some other, existing file.
[[nodiscard]] bool form_name(std::span<char, NAME_SIZE> filename, const char* prefix, int index);

// Whether every name of the set formed from prefix fits in a name buffer.
[[nodiscard]] bool set_names_fit(const char* prefix);

} // namespace pattern
