// The counts the kit's own programs take on their command lines: block
// counts, file counts. Ours, so no lenience: digits only, no sign, no white
// space, nothing after the digits, never wrapped round.
#pragma once

#include <cstdint>
#include <optional>

namespace pattern {

// The most blocks a patterned file can have: block numbers past it would
// not fit the 32-bit words of the pattern.
inline constexpr std::int64_t MAX_BLOCKS = std::int64_t{1} << 31;

// text as a number from 0 to max, or nothing when it is anything else.
[[nodiscard]] std::optional<std::int64_t> parse_count(const char* text, std::int64_t max);

// A run of count blocks from first as the audit's findings write it, "12 (1)"
// or "12-13 (2)": written once, so that sweepreport's account of a finding
// keeps the audit's words.
void put_run(char (&out)[64], std::int64_t first, std::int64_t count);

} // namespace pattern
