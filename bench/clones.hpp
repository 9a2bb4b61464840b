// The block check of pattern::mismatches as each of its clones: the one the
// loader picks for this processor, the baseline x86-64 one and the AVX2 one.
#pragma once

#include "pattern.hpp"

#include <cstdint>
#include <string_view>

namespace clones {

using pattern::const_block;
using pattern::word;

using check = std::uint32_t (*)(const_block, word);

[[gnu::weak]] std::uint32_t mismatches_default(const_block, word) asm(MISMATCHES_SYMBOL ".default");
[[gnu::weak]] std::uint32_t mismatches_avx2(const_block, word) asm(MISMATCHES_SYMBOL ".avx2");

struct clone {
    const char* name;
    check function; // null when the clone was not built or cannot run here
};

inline clone by_name(const char* name)
{
    const std::string_view n = name;
    if (n == "dispatched")
        return {"dispatched", &pattern::mismatches};
    if (n == "default")
        return {"default", &mismatches_default};
    if (n == "avx2")
        return {"avx2", __builtin_cpu_supports("avx2") ? &mismatches_avx2 : nullptr};
    return {name, nullptr};
}

inline constexpr const char* NAMES[] = {"dispatched", "default", "avx2"};

} // namespace clones
