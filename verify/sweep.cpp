#include "sweep.hpp"

#include "diag.hpp"
#include "pattern.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace verify {
namespace {

using pattern::BLOCK_SIZE;
using pattern::BLOCK_WORDS;
using pattern::word;

// Findings never change the status, but a finding the user never saw must.
struct findings {
    int lost = 0; // errno of the first report that could not be written

    void note(int written)
    {
        if (written < 0 && lost == 0)
            lost = errno != 0 ? errno : EIO;
    }

    void bad_block(std::int64_t value)
    {
        note(std::fprintf(stderr, "BAD BLOCK: value should be %" PRId64 " but wasn't\n", value));
    }

    void read_error(int index) { note(std::printf("Error reading file%i\n", index)); }
};

template <int BLOCKS>
struct shape {
    static constexpr std::size_t READ_SIZE = BLOCKS * BLOCK_SIZE;
    static constexpr const char* CONDITION = BLOCKS == 1 ? "rc == (4096)" : "rc == (4096*2)";
};

// Block b of the run is compared with the pattern of block first + b; one
// report covers the whole run, named by its first block.
template <int BLOCKS>
void check(const word* buffer, std::int64_t first, findings& out)
{
    std::uint32_t bad = 0;
    for (int b = 0; b < BLOCKS; ++b)
        bad += pattern::mismatches(pattern::const_block(buffer + b * BLOCK_WORDS, BLOCK_WORDS),
                                   pattern::block_value(first + b));
    if (bad != 0)
        out.bad_block(first);
}

// A page cache that fails on the second block of a larger read hands back
// the first block and keeps the EIO for the next read. Reading once more
// tells that input/output error apart from a file that really ends short.
bool eio_follows(int fd, word* buffer)
{
    ssize_t rc = ::read(fd, buffer, BLOCK_SIZE);
    return rc < 0 && errno == EIO;
}

enum class verdict { next_file, stop };

template <int BLOCKS>
verdict verify_file(int fd, const char* name, int index, findings& out)
{
    alignas(64) static word buffer[BLOCKS * BLOCK_WORDS];
    constexpr auto READ_SIZE = static_cast<ssize_t>(shape<BLOCKS>::READ_SIZE);
    for (std::int64_t block = 0;; block += BLOCKS) {
        ssize_t rc = ::read(fd, buffer, READ_SIZE);
        if (rc == READ_SIZE) {
            check<BLOCKS>(buffer, block, out);
            continue;
        }
        if (rc < 0 && errno == EIO) {
            out.read_error(index);
            return verdict::next_file;
        }
        // End of file, or an error that says nothing about the data (a
        // directory in the set, say): the file has nothing more to check.
        if (rc <= 0)
            return verdict::next_file;
        if (eio_follows(fd, buffer)) {
            out.read_error(index);
            return verdict::next_file;
        }
        diag(0, "%s: block %" PRId64 ": read returned %zd bytes: %s failed", name, block, rc,
             shape<BLOCKS>::CONDITION);
        return verdict::stop;
    }
}

// Reports that could not be written are told last, once, so that they do
// not cut the sweep short.
int finish(findings& out, int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        out.note(-1);
    if (out.lost != 0 && status == status::OK) {
        diag(out.lost, "could not write every report");
        return status::UNWRITTEN;
    }
    return status;
}

} // namespace

template <int BLOCKS>
int sweep(const char* prefix)
{
    if (!prefix_fits(prefix))
        return status::USAGE;
    // Line buffering keeps the two streams in order when they are merged, and
    // every line reaches its file even if the run is stopped.
    static char outbuf[BUFSIZ];
    std::setvbuf(stdout, outbuf, _IOLBF, sizeof outbuf);

    findings out;
    char filename[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(filename, prefix, index);
        int fd = ::open(filename, O_RDONLY);
        if (fd < 0)
            continue;
        verdict v = verify_file<BLOCKS>(fd, filename, index, out);
        ::close(fd);
        if (v == verdict::stop)
            return finish(out, status::STOPPED);
    }
    return finish(out, status::OK);
}

template int sweep<1>(const char*);
template int sweep<2>(const char*);

} // namespace verify
