#include "diag.hpp"

#include "pattern.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The pieces go out in one writev, so that one diagnostic is one line even
// when runs in parallel share standard error.
void write_line(const char* message, int err)
{
    const char* name = program_invocation_short_name;
    const char* reason = err != 0 ? std::strerror(err) : "";
    const char* between = err != 0 ? ": " : "";
    iovec parts[] = {
        {const_cast<char*>(name), std::strlen(name)},
        {const_cast<char*>(": "), 2},
        {const_cast<char*>(message), std::strlen(message)},
        {const_cast<char*>(between), std::strlen(between)},
        {const_cast<char*>(reason), std::strlen(reason)},
        {const_cast<char*>("\n"), 1},
    };
    // Nothing is left to tell the user if standard error itself fails.
    (void)!::writev(STDERR_FILENO, parts, std::size(parts));
}

} // namespace

// A stop must quote its condition whatever the length of the path before
// it, so a message longer than any path gets a buffer of its own; that only
// happens once, on the way out. malloc rather than a container keeps the
// programs free of the C++ library, which would cost every run its loading.
void diag(int err, const char* format, ...)
{
    char fixed[PATH_MAX + 512];
    std::va_list args;
    std::va_list again;
    va_start(args, format);
    va_copy(again, args);
    int n = std::vsnprintf(fixed, sizeof fixed, format, args);
    va_end(args);
    char* large = nullptr;
    const char* message = n < 0 ? format : fixed;
    if (n >= 0 && static_cast<std::size_t>(n) >= sizeof fixed) {
        large = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (large != nullptr) {
            std::vsnprintf(large, static_cast<std::size_t>(n) + 1, format, again);
            message = large;
        }
    }
    va_end(again);
    write_line(message, err);
    std::free(large);
}

void usage(const char* synopsis)
{
    std::fprintf(stderr, "usage: %s\n", synopsis);
    std::exit(status::USAGE);
}

bool prefix_fits(const char* prefix)
{
    if (pattern::set_names_fit(prefix))
        return true;
    diag(0, "%s: prefix too long: the names of its files would not fit in %zu bytes", prefix,
         pattern::NAME_SIZE - 1);
    return false;
}

void report_file_size_limit()
{
    std::signal(SIGXFSZ, SIG_IGN);
}
