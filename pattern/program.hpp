// What every program of the kit does as it starts and as it ends: it makes
// its standard streams safe to write, tells what went wrong in one line on
// standard error, "program: what failed[: system error text]", and exits
// with a named status.
#pragma once

#include <cstddef>
#include <span>

namespace status {
inline constexpr int OK = 0;        // the run went through; verifiers' findings do not count
inline constexpr int USAGE = 1;     // the command line was wrong; nothing was opened
inline constexpr int STOPPED = 2;   // an I/O result the program cannot work with stopped it
inline constexpr int UNWRITTEN = 3; // the run finished but some report could not be written
inline constexpr int UNREAD = 4;    // the run finished but some files could not be read whole
inline constexpr int FINDINGS = 5;  // an audit found the set not whole, readable and intact
inline constexpr int CACHED = 6;    // pages of the set stayed in the page cache
inline constexpr int LOST = 8;      // an audit found a write the journal says was acknowledged lost

// The status of a run that met several of the above: a stop outranks a lost
// report, which outranks a lost acknowledged write, which outranks an
// unread file, findings or cached pages, since each hides more of the set;
// a lost acknowledged write is the one finding that proves the storage
// broke its promise.
[[nodiscard]] int worst(int a, int b);
} // namespace status

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed. Without
// it the first file a program opens would take descriptor 2, and the next
// diagnostic would be written into that file. The stream stays unusable,
// so a write to it still fails and is told as it would have been. Call it
// before opening anything; if even /dev/null cannot be opened, the program
// exits with status::STOPPED, having no safe place to say so.
void start_program();

// Writes "program: <formatted>" and, when err is not 0, ": <strerror(err)>",
// as one line in one write, so that lines of parallel runs never interleave.
// Control characters and backslashes in the message are escaped (see
// escape), so that a file name can neither split the line nor reach the
// terminal as an escape sequence.
[[gnu::format(printf, 2, 3)]] void diag(int err, const char* format, ...);

// Room enough for the escaped form of any text of n bytes, NUL included.
[[nodiscard]] constexpr std::size_t escaped_size(std::size_t n)
{
    return 4 * n + 1;
}

// Copies text into out with C escapes: \n \t \r \\ by name, every other
// byte below 0x20 and 0x7f as three octal digits (\033); all other bytes,
// UTF-8 included, as they are. Stops, NUL-terminated, where out is full.
// Returns the length written.
std::size_t escape(std::span<char> out, const char* text);

// Whether every name of the set formed from prefix fits in a name buffer;
// tells the user when not. Checked before a program opens anything.
[[nodiscard]] bool prefix_fits(const char* prefix);

// Makes a write past the file-size limit fail with EFBIG, to be reported like
// any other failed write, instead of killing the program with SIGXFSZ.
void report_file_size_limit();

// The streams a program may keep (files in flight, each with a descriptor
// of its own), at most `asked`, at least 1: as many as leave the
// descriptors the program needs besides (its standard streams, a journal,
// a dump directory, the file the walk opens) within the open files
// allowed (RLIMIT_NOFILE), so that a low limit makes a run slower, never
// stops it where one stream would have gone through.
[[nodiscard]] int streams_within_open_files(int asked);

// The "s" a count other than one takes in a message.
[[nodiscard]] constexpr const char* plural(long long n)
{
    return n == 1 ? "" : "s";
}

// Writes "usage: <synopsis>" and exits with status::USAGE.
[[noreturn]] void usage(const char* synopsis);
