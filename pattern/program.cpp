#include "program.hpp"

#include "pattern.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

namespace status {

int worst(int a, int b)
{
    auto rank = [](int s) {
        switch (s) {
        case STOPPED: return 4;
        case UNWRITTEN: return 3;
        case LOST: return 2;
        case UNREAD:
        case FINDINGS:
        case CACHED: return 1;
        default: return 0;
        }
    };
    return rank(b) > rank(a) ? b : a;
}

} // namespace status

void start_program()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest free descriptor, which is this one. Opened
        // for the other direction, the stream still fails as a closed one
        // would: a report written to a closed standard output is still
        // told as lost, not thrown away in silence.
        if (::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd)
            std::_Exit(status::STOPPED);
    }
}

std::size_t escape(std::span<char> out, const char* text)
{
    if (out.empty())
        return 0;
    std::size_t n = 0;
    auto put = [&](const char* piece, std::size_t size) {
        if (n + size >= out.size())
            return false;
        std::memcpy(out.data() + n, piece, size);
        n += size;
        return true;
    };
    for (const char* p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        char piece[5] = {*p};
        std::size_t size = 1;
        if (c == '\n' || c == '\t' || c == '\r' || c == '\\') {
            piece[0] = '\\';
            piece[1] = c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : '\\';
            size = 2;
        } else if (c < 0x20 || c == 0x7f) {
            piece[0] = '\\';
            piece[1] = static_cast<char>('0' + (c >> 6));
            piece[2] = static_cast<char>('0' + ((c >> 3) & 7));
            piece[3] = static_cast<char>('0' + (c & 7));
            size = 4;
        }
        if (!put(piece, size))
            break;
    }
    out[n] = '\0';
    return n;
}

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
    char fixed_escaped[escaped_size(sizeof fixed)];
    std::va_list args;
    std::va_list again;
    va_start(args, format);
    va_copy(again, args);
    int n = std::vsnprintf(fixed, sizeof fixed, format, args);
    va_end(args);
    const char* message = n < 0 ? format : fixed;
    char* whole = nullptr;
    if (n >= 0 && static_cast<std::size_t>(n) >= sizeof fixed) {
        whole = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (whole != nullptr) {
            std::vsnprintf(whole, static_cast<std::size_t>(n) + 1, format, again);
            message = whole;
        }
    }
    va_end(again);
    // Better a line cut short than one a name could split: without the
    // room for all of it escaped, the fixed buffer takes what fits.
    std::span<char> escaped = fixed_escaped;
    char* large_escaped = nullptr;
    if (const std::size_t size = escaped_size(std::strlen(message)); size > sizeof fixed_escaped) {
        large_escaped = static_cast<char*>(std::malloc(size));
        if (large_escaped != nullptr)
            escaped = {large_escaped, size};
    }
    escape(escaped, message);
    write_line(escaped.data(), err);
    std::free(large_escaped);
    std::free(whole);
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

int streams_within_open_files(int asked)
{
    // Far more than any program of the kit holds besides its streams.
    constexpr rlim_t BESIDES = 16;
    struct rlimit open_files {};
    if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_cur == RLIM_INFINITY)
        return asked;
    const rlim_t room = open_files.rlim_cur > BESIDES ? open_files.rlim_cur - BESIDES : 0;
    return room >= static_cast<rlim_t>(asked) ? asked : room > 1 ? static_cast<int>(room) : 1;
}
