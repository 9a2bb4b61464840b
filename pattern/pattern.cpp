#include "pattern.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pattern {

void corrupt(block buffer)
{
    std::fill(buffer.begin(), buffer.end(), MARKER);
}

void fill(block buffer, std::int64_t k)
{
    std::fill(buffer.begin(), buffer.end(), block_value(k));
}

// The hot path of the whole kit: it runs once for every block read. A sum of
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
