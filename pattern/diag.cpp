#include "diag.hpp"

#include "pattern.hpp"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// A line too long for the buffer is cut rather than split over two writes.
void write_line(char* line, std::size_t size, int used)
{
    std::size_t n = used < 0 ? 0 : static_cast<std::size_t>(used);
    if (n >= size - 1)
        n = size - 2;
    line[n++] = '\n';
    // Nothing is left to tell the user if standard error itself fails.
    (void)!::write(STDERR_FILENO, line, n);
}

} // namespace

void diag(int err, const char* format, ...)
{
    char line[2048];
    int used = std::snprintf(line, sizeof line, "%s: ", program_invocation_short_name);
    std::va_list args;
    va_start(args, format);
    if (used >= 0 && static_cast<std::size_t>(used) < sizeof line)
        used += std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), format, args);
    va_end(args);
    if (err != 0 && used >= 0 && static_cast<std::size_t>(used) < sizeof line)
        used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), ": %s", std::strerror(err));
    write_line(line, sizeof line, used);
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
