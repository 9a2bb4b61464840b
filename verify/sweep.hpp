// The sweep both verifiers run: every block of every file of a set, read
// BLOCKS blocks at a time, compared with its pattern.
#pragma once

namespace verify {

// Reports each block (or pair) that differs from its pattern on standard
// error and each file whose reading fails with EIO on standard output.
// Returns the program's exit status.
template <int BLOCKS>
[[nodiscard]] int sweep(const char* prefix);

// The synopsis both verifiers print for a wrong command line.
inline constexpr const char* SYNOPSIS = "check <filename>";

} // namespace verify
