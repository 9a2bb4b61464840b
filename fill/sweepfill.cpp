// sweepfill: makes a patterned file set, each of its files created anew and
// on stable storage before the next one is begun.
#include "program.hpp"
#include "pattern.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

using pattern::BLOCK_SIZE;
using pattern::BLOCK_WORDS;

// Block numbers past this would not fit the 32-bit words of the pattern.
constexpr std::int64_t MAX_BLOCKS = std::int64_t{1} << 31;
// Large writes keep the system calls far below the cost of the data.
constexpr std::size_t CHUNK_BLOCKS = 256;

// Our own program, so no lenience: digits only, no sign, no overflow.
std::optional<std::int64_t> parse_count(const char* text)
{
    if (*text == '\0')
        return std::nullopt;
    std::int64_t n = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return std::nullopt;
        n = n * 10 + (*text - '0');
        if (n > MAX_BLOCKS)
            return std::nullopt;
    }
    return n;
}

double seconds_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One self-overwriting line on a terminal; nothing where stderr is a file,
// so that logs hold only what went wrong.
struct progress {
    bool shown = ::isatty(STDERR_FILENO) == 1;
    bool line_open = false;
    double start = seconds_now();
    double bytes = 0;

    void file_done(int done, std::int64_t blocks)
    {
        bytes += static_cast<double>(blocks) * BLOCK_SIZE;
        if (!shown)
            return;
        double elapsed = std::max(seconds_now() - start, 1e-9);
        std::fprintf(stderr, "\r%s: %d/%d files, %.1f MiB/s", program_invocation_short_name, done,
                     pattern::SET_SIZE, bytes / elapsed / (1024 * 1024));
        line_open = true;
    }

    // Ends the progress line, so that a diagnostic has a line of its own;
    // errno is kept for that diagnostic.
    void end()
    {
        int saved = errno;
        if (line_open)
            std::fputc('\n', stderr);
        line_open = false;
        errno = saved;
    }
};

// Writes all of data; on failure done says how much of it went through.
bool write_all(int fd, const char* data, std::size_t size, std::size_t& done)
{
    for (done = 0; done < size;) {
        ssize_t rc = ::write(fd, data + done, size - done);
        if (rc < 0)
            return false;
        done += static_cast<std::size_t>(rc);
    }
    return true;
}

// Writes blocks 0 to blocks - 1; false with errno set, and the block the
// write failed in in failed_at.
bool write_pattern(int fd, std::int64_t blocks, std::int64_t& failed_at)
{
    alignas(64) static pattern::word chunk[CHUNK_BLOCKS * BLOCK_WORDS];
    for (std::int64_t first = 0; first < blocks; first += CHUNK_BLOCKS) {
        std::int64_t n = std::min<std::int64_t>(CHUNK_BLOCKS, blocks - first);
        for (std::int64_t b = 0; b < n; ++b)
            pattern::fill(pattern::block(chunk + b * BLOCK_WORDS, BLOCK_WORDS), first + b);
        std::size_t done = 0;
        if (!write_all(fd, reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n) * BLOCK_SIZE,
                       done)) {
            failed_at = first + static_cast<std::int64_t>(done / BLOCK_SIZE);
            return false;
        }
    }
    return true;
}

// A file this run created but could not finish would pass for a shorter
// patterned file, so it goes.
bool give_up(int fd, const char* name)
{
    if (fd >= 0)
        ::close(fd);
    ::unlink(name);
    return false;
}

bool make_file(const char* name, std::int64_t blocks, progress& shown)
{
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        shown.end();
        diag(errno, "%s: create", name);
        return false;
    }
    std::int64_t failed_at = 0;
    if (!write_pattern(fd, blocks, failed_at)) {
        shown.end();
        diag(errno, "%s: block %" PRId64 ": write (incomplete file removed)", name, failed_at);
        return give_up(fd, name);
    }
    if (::fsync(fd) != 0) {
        shown.end();
        diag(errno, "%s: fsync (incomplete file removed)", name);
        return give_up(fd, name);
    }
    if (::close(fd) != 0) {
        shown.end();
        diag(errno, "%s: close (incomplete file removed)", name);
        return give_up(-1, name);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    start_program();
    if (argc != 3)
        usage("sweepfill <prefix> <blocks>");
    const char* prefix = argv[1];
    std::optional<std::int64_t> blocks = parse_count(argv[2]);
    if (!blocks)
        usage("sweepfill <prefix> <blocks>");
    if (!prefix_fits(prefix))
        return status::USAGE;
    report_file_size_limit();

    progress shown;
    char filename[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(filename, prefix, index);
        if (!make_file(filename, *blocks, shown))
            return status::STOPPED;
        shown.file_done(index + 1, *blocks);
    }
    shown.end();
    return status::OK;
}
