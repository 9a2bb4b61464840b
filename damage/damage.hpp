// The one damage step both corrupters take, and the reading of the block
// number they are given.
#pragma once

#include <cstdint>
#include <optional>

namespace damage {

// Reads a block number as strtol would in base 10: leading white space, one
// optional sign, digits up to the first non-digit; no digits gives 0. A
// number outside the 32-bit signed range gives nothing, so that it can
// never wrap round to some other block.
[[nodiscard]] std::optional<std::int32_t> parse_block(const char* text);

// Overwrites block number block of the existing file path with the marker,
// holding the open, the seek and the write against their exact expected
// results. Returns false after telling which step fell short.
[[nodiscard]] bool damage_block(const char* path, std::int32_t block);

// The block number of the command line, or the exit after telling the user
// it is out of range.
[[nodiscard]] std::int32_t block_argument(const char* text);

// The synopsis both corrupters print for a wrong command line.
inline constexpr const char* SYNOPSIS = "corrupt <filename> <block to corrupt>";

} // namespace damage
