#include "pattern.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pattern {
namespace {

// Words taken side by side: two AVX-512 registers, four AVX2 ones or eight
// SSE2 ones, as the clone is built for; enough to keep two loads in flight
// each cycle.
constexpr std::size_t LANES = 32;

} // namespace

void corrupt(block buffer)
{
    std::fill(buffer.begin(), buffer.end(), MARKER);
}

void fill(block buffer, std::int64_t k)
{
    std::fill(buffer.begin(), buffer.end(), block_value(k));
}

// The count the audit makes of a block already found bad. A sum of
// comparisons, with no branch per word, lets the compiler vectorise it.
// Counting the equal words needs one compare per vector where counting the
// unequal ones needs two, and the unrolling takes most of the loop's own
// cost away; the AVX2 clone halves what is left where the processor has it.
[[gnu::target_clones("avx2", "default")]] std::uint32_t mismatches(const_block words, word value)
{
    std::uint32_t same = 0;
#pragma GCC unroll 8
    for (word w : words)
        same += static_cast<std::uint32_t>(w == value);
    return static_cast<std::uint32_t>(BLOCK_WORDS) - same;
}

// The hot path of the whole kit: it runs once for every block read, and a
// block is intact far more often than not. Whether any word differs needs
// no count: an OR of word ^ value is one operation per vector where AVX-512
// has a three-way logic instruction, two elsewhere, with nothing to branch
// on until the end.
[[gnu::target_clones("avx512f", "avx2", "default")]] bool intact(const_block words, word value)
{
    const auto v = static_cast<std::uint32_t>(value);
    std::uint32_t diff[LANES] = {};
    for (std::size_t i = 0; i < BLOCK_WORDS; i += LANES)
        for (std::size_t j = 0; j < LANES; ++j)
            diff[j] |= static_cast<std::uint32_t>(words[i + j]) ^ v;
    std::uint32_t all = 0;
    for (std::uint32_t d : diff)
        all |= d;
    return all == 0;
}

bool form_name(std::span<char, NAME_SIZE> filename, const char* prefix, int index)
{
    int n = std::snprintf(filename.data(), filename.size(), "%s%i", prefix, index);
    if (n < 0 || static_cast<std::size_t>(n) >= filename.size()) {
        filename[0] = '\0';
        return false;
    }
    return true;
}

bool set_names_fit(const char* prefix)
{
    char longest[NAME_SIZE];
    return form_name(longest, prefix, SET_SIZE - 1);
}

} // namespace pattern
