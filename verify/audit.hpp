// The audit of a set: every name accounted for, every block that is not its
// pattern named with what it holds instead, every read that failed named by
// its block and errno.
#pragma once

#include "pattern.hpp"

#include <cstdint>
#include <optional>

namespace audit {

inline constexpr const char* SYNOPSIS =
    "sweepaudit [--json] [--files N] [--blocks N] [--dump DIR] [--generation G] [--journal FILE] [--streams N] "
    "<prefix>";

struct options {
    const char* prefix = "";
    int files = pattern::SET_SIZE;      // indices 0 to files - 1
    std::optional<std::int64_t> blocks; // the length every file must have
    bool json = false;
    const char* dump = nullptr;              // the directory bad blocks are dumped into
    std::optional<std::uint32_t> generation; // a stamped set's expected generation
    const char* journal = nullptr;           // sweepfill's acknowledgments
    int streams = 1;                         // files being read at once: this one and those ahead
};

// Audits the set and reports on standard output. Returns the exit status.
[[nodiscard]] int run(const options& o);

} // namespace audit
