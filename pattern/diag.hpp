// How every program of the kit ends and tells why: one line on standard
// error, "program: what failed[: system error text]", and a named status.
#pragma once

namespace status {
inline constexpr int OK = 0;        // the run went through; findings do not count
inline constexpr int USAGE = 1;     // the command line was wrong; nothing was opened
inline constexpr int STOPPED = 2;   // an I/O result the program cannot work with stopped it
inline constexpr int UNWRITTEN = 3; // the run finished but some report could not be written
} // namespace status

// Writes "program: <formatted>" and, when err is not 0, ": <strerror(err)>",
// as one line in one write, so that lines of parallel runs never interleave.
[[gnu::format(printf, 2, 3)]] void diag(int err, const char* format, ...);

// Whether every name of the set formed from prefix fits in a name buffer;
// tells the user when not. Checked before a program opens anything.
[[nodiscard]] bool prefix_fits(const char* prefix);

// Makes a write past the file-size limit fail with EFBIG, to be reported like
// any other failed write, instead of killing the program with SIGXFSZ.
void report_file_size_limit();

// Writes "usage: <synopsis>" and exits with status::USAGE.
[[noreturn]] void usage(const char* synopsis);
