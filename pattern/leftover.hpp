// The temporary files sweepfill leaves behind when it is cut off where no
// signal reaches it (a power cut, SIGKILL): NAME.PID.partial beside the set
// name NAME. sweepfill takes them away over the set, and the audit counts
// and names them, for they are no part of the set.
#pragma once

#include "pattern.hpp"

#include <cstddef>
#include <span>
#include <sys/types.h>

namespace leftover {

inline constexpr char SUFFIX[] = ".partial";

// Whether entry, a name in the set's directory, is the temporary name of
// one of the first `files` names of the set whose names in that directory
// start with base; its index and the PID of the run that made it if so.
[[nodiscard]] bool parse(const char* entry, const char* base, int files, int& index, pid_t& pid);

// Calls seen(path, index, pid) for each temporary file of the first `files`
// names of the set at prefix, path being the directory of prefix joined
// with the entry. Returns 0, or the errno of a directory that could not be
// read.
using visit = void (*)(const char* path, int index, pid_t pid, void* context);

// The directory of path, up to its last '/' (with it), or "." without one;
// the last part of path's name in base. false when it would not fit.
[[nodiscard]] bool directory_of(std::span<char, pattern::NAME_SIZE> dir, const char* path, const char*& base);
[[nodiscard]] int each(const char* prefix, int files, visit seen, void* context);

} // namespace leftover
