// The block check of pattern::intact as each of its clones: the one the
// loader picks for this processor, the baseline x86-64 one, the AVX2 one
// and the AVX-512 one.
#pragma once

#include "pattern.hpp"

#include <string_view>

namespace clones {

using pattern::const_block;
using pattern::word;

using check = bool (*)(const_block, word);

[[gnu::weak]] bool intact_default(const_block, word) asm(INTACT_SYMBOL ".default");
[[gnu::weak]] bool intact_avx2(const_block, word) asm(INTACT_SYMBOL ".avx2");
[[gnu::weak]] bool intact_avx512f(const_block, word) asm(INTACT_SYMBOL ".avx512f");
// What the loader calls to choose a clone for this processor.
check intact_resolver() asm(INTACT_SYMBOL ".resolver");

struct clone {
    const char* name;
    check function; // null when the clone was not built or cannot run here
};

inline clone by_name(const char* name)
{
    const std::string_view n = name;
    if (n == "dispatched")
        return {"dispatched", &pattern::intact};
    if (n == "default")
        return {"default", &intact_default};
    if (n == "avx2")
        return {"avx2", __builtin_cpu_supports("avx2") ? &intact_avx2 : nullptr};
    if (n == "avx512f")
        return {"avx512f", __builtin_cpu_supports("avx512f") ? &intact_avx512f : nullptr};
    return {name, nullptr};
}

inline constexpr const char* NAMES[] = {"dispatched", "default", "avx2", "avx512f"};

// The name of the clone the loader picks on this processor.
inline const char* dispatched_name()
{
    const check picked = intact_resolver();
    for (const char* name : NAMES)
        if (std::string_view(name) != "dispatched" && by_name(name).function == picked)
            return name;
    return "unknown";
}

} // namespace clones
