#include "sweep.hpp"

#include "member.hpp"
#include "pattern.hpp"
#include "program.hpp"
#include "walk.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace verify {
namespace {

using pattern::BLOCK_SIZE;
using pattern::BLOCK_WORDS;
using pattern::word;
using set::pass_over;
using set::reports;
using set::verdict;

// Findings never change the status, but a finding the user never saw must,
// and so must a file that could not be read to its end.
struct findings : reports {
    bool unread = false; // some file was passed over or not read whole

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
    bool whole = true;
    for (int b = 0; b < BLOCKS; ++b)
        whole &= pattern::intact(pattern::const_block(buffer + b * BLOCK_WORDS, BLOCK_WORDS),
                                 pattern::block_value(first + b));
    if (!whole)
        out.bad_block(first);
}

// What a read that returned no data means for the rest of the file.
verdict read_failed(ssize_t rc, int err, const char* name, int index, std::int64_t block, findings& out)
{
    if (rc == 0 || err == EISDIR) // the end, or a directory in the set
        return verdict::next_file;
    if (err == EIO) {
        out.read_error(index);
        return verdict::next_file;
    }
    // A stale handle, a server gone away, a checksum the file system refused:
    // the data was not read, and silence would pass it as clean.
    diag(err, "%s: block %" PRId64 ": read", name, block);
    out.unread = true;
    return verdict::next_file;
}

template <int BLOCKS>
verdict verify_file(int fd, const char* name, int index, findings& out)
{
    alignas(64) static word buffer[BLOCKS * BLOCK_WORDS];
    constexpr auto READ_SIZE = static_cast<ssize_t>(shape<BLOCKS>::READ_SIZE);
    for (std::int64_t block = 0;; block += BLOCKS) {
        ssize_t rc = member::read(fd, buffer, READ_SIZE);
        if (rc == READ_SIZE) {
            check<BLOCKS>(buffer, block, out);
            continue;
        }
        if (rc <= 0)
            return read_failed(rc, errno, name, index, block, out);
        // A page cache that fails on the second block of a larger read hands
        // back the first block and keeps the error for the next read. Reading
        // once more tells that failure apart from a file that really ends
        // short; the block it names is the one that failed.
        if (ssize_t again = member::read(fd, buffer, BLOCK_SIZE); again < 0)
            return read_failed(again, errno, name, index, block + rc / BLOCK_SIZE, out);
        diag(0, "%s: block %" PRId64 ": read returned %zd bytes: %s failed", name, block, rc,
             shape<BLOCKS>::CONDITION);
        return verdict::stop;
    }
}

// Why a name that could not be opened is passed over, when that is worth
// telling: a special file is never read, and an open that failed for a
// reason not about the file leaves the file unread. (A program out of
// descriptors or memory has already been stopped by the walk.)
verdict passed_over(const char* name, const member::opened& file, findings& out)
{
    if (member::is_special(file.type)) {
        pass_over(name, file.type);
        out.unread = true;
    } else if (!member::about_the_file(file.err)) {
        diag(file.err, "%s: open", name);
        out.unread = true;
    }
    return verdict::next_file;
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
    set::reach r =
        set::walk_reached(prefix, pattern::SET_SIZE, [&](int index, const char* name, const member::opened& file) {
            return file.fd < 0 ? passed_over(name, file, out) : verify_file<BLOCKS>(file.fd, name, index, out);
        });
    if (r == set::reach::nothing_opened)
        out.unread = true;
    int status = out.finish(r == set::reach::stopped ? status::STOPPED : status::OK);
    return out.unread ? status::worst(status, status::UNREAD) : status;
}

template int sweep<1>(const char*);
template int sweep<2>(const char*);

} // namespace verify
