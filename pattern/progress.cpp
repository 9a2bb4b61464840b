/*
 * Keeps one status line on a terminal. due() limits how often it is redrawn, show() draws it and
 * erase() ends it; they share drawn_, which show() sets and erase() clears, so each knows whether
 * a line stands.
 */
#include "progress.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace pattern {
namespace {

constexpr double INTERVAL = 0.1;

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Back to the start of the line, and clear it to its end.
constexpr const char* ERASE = "\r\033[K";
constexpr const char* CLEAR_REST = "\033[K";

} // namespace

progress::progress(ending end) : end_(end), shown_(::isatty(STDERR_FILENO) == 1), start_(now()) {}

double progress::seconds() const
{
    return now() - start_;
}

bool progress::due()
{
    if (!shown_)
        return false;
    double t = now();
    // The interval counts only while a line stands: after erase() the next call is due at once,
    // even 0.01 s after the last.
    if (drawn_ && t - last_ < INTERVAL)
        return false;
    last_ = t;
    return true;
}

void progress::show(const char* format, ...)
{
    if (!shown_)
        return;
    int saved = errno;
    const bool kept = end_ == ending::kept;
    std::fprintf(stderr, "%s%s: ", kept ? "\r" : ERASE, program_invocation_short_name);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    if (kept)
        std::fputs(CLEAR_REST, stderr);
    std::fflush(stderr);
    drawn_ = true;
    errno = saved;
}

void progress::erase()
{
    // A repeated call does nothing, so a kept line is closed by one newline, not several.
    if (!drawn_)
        return;
    int saved = errno;
    std::fputs(end_ == ending::kept ? "\n" : ERASE, stderr);
    std::fflush(stderr);
    drawn_ = false;
    errno = saved;
}

} // namespace pattern
