#include "audit.hpp"

#include "audit_dump.hpp"
#include "audit_report.hpp"
#include "classify.hpp"
#include "member.hpp"
#include "program.hpp"
#include "progress.hpp"
#include "read_ahead.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace audit {
namespace {

using pattern::BLOCK_SIZE;
using pattern::BLOCK_WORDS;
using pattern::word;
using set::verdict;

// Large reads make the system calls a small part of the cost of reading a
// cached set; the one buffer is the whole of the audit's memory for data.
constexpr std::int64_t READ_BLOCKS = 64;
constexpr std::size_t READ_SIZE = READ_BLOCKS * BLOCK_SIZE;

alignas(64) word buffer[READ_BLOCKS * BLOCK_WORDS];

// Consecutive blocks with one finding make one report: a run is held until
// a block does not carry it on, then written.
struct run_of_blocks {
    enum class kind { none, bad, unreadable } type = kind::none;
    bad_run blocks; // where it starts and how long it is; for bad blocks what they hold
    int err = 0;    // unreadable

    bool carries_on(const diagnosis& d, std::int64_t k) const
    {
        if (type != kind::bad || d.why != blocks.what.why || k != blocks.first + blocks.count)
            return false;
        // Misplaced blocks belong together only when they are one stretch
        // of the file moved as a whole: block k + 1 holds j + 1.
        return d.why != cause::misplaced ||
               d.holds == pattern::block_value(static_cast<std::uint32_t>(blocks.what.holds) + blocks.count);
    }

    void start(kind t, std::int64_t k)
    {
        type = t;
        blocks.first = k;
        blocks.count = 1;
        blocks.listed_count = 0;
        blocks.unlisted = 0;
    }

    // The places of bad block k in the run's list.
    void list(const diagnosis& d, std::int64_t k)
    {
        if (d.why == cause::bitflips) {
            for (std::uint32_t i = 0; i < d.words; ++i)
                blocks.list(k, d.flips[i].word, d.flips[i].found);
        } else if (d.why == cause::torn) {
            for (std::uint32_t s = 0; s < SECTORS; ++s)
                if (d.wrong_sectors >> s & 1)
                    blocks.list(k, s, 0);
        }
    }
};

class file_audit {
  public:
    file_audit(int index, const char* name, report& out, totals& sums, dumps& dumped)
        : index_(index), name_(name), out_(out), sums_(sums), dumped_(dumped)
    {
    }

    void read_whole(std::int64_t k, const word* words)
    {
        ++sums_.blocks;
        const pattern::const_block block(words, BLOCK_WORDS);
        if (pattern::intact(block, pattern::block_value(k))) {
            flush();
            return;
        }
        ++sums_.bad_blocks;
        dumped_.dump(index_, k, words);
        const diagnosis d = classify(block, k);
        if (run_.carries_on(d, k)) {
            ++run_.blocks.count;
            run_.blocks.what.words += d.words;
            run_.blocks.what.bits += d.bits;
            run_.blocks.what.sectors += d.sectors;
        } else {
            flush();
            run_.start(run_of_blocks::kind::bad, k);
            run_.blocks.what = d;
        }
        run_.list(d, k);
    }

    void unreadable(std::int64_t k, int err)
    {
        ++sums_.unreadable_blocks;
        if (run_.type == run_of_blocks::kind::unreadable && run_.err == err &&
            k == run_.blocks.first + run_.blocks.count) {
            ++run_.blocks.count;
            return;
        }
        flush();
        run_.start(run_of_blocks::kind::unreadable, k);
        run_.err = err;
    }

    void flush()
    {
        if (run_.type == run_of_blocks::kind::bad)
            out_.bad(index_, name_, run_.blocks);
        else if (run_.type == run_of_blocks::kind::unreadable)
            out_.unreadable(index_, name_, run_.blocks.first, run_.blocks.count, run_.err);
        run_.type = run_of_blocks::kind::none;
    }

  private:
    int index_;
    const char* name_;
    report& out_;
    totals& sums_;
    dumps& dumped_;
    run_of_blocks run_;
};

// files/names read so far, the data read and how fast.
void show_progress(pattern::progress& shown, const totals& sums, int names)
{
    if (!shown.due())
        return;
    const double mib = static_cast<double>(sums.blocks) * BLOCK_SIZE / (1024 * 1024);
    const double seconds = shown.seconds();
    shown.show("%d/%d names, %.1f MiB, %.1f MiB/s", sums.names, names, mib,
               seconds > 0 ? mib / seconds : 0.0);
}

// Reads size bytes at offset, made again after a short count; the bytes
// read, or -1 with errno when a read failed before size came. Fewer than
// size means the file ended there.
ssize_t read_at(int fd, word* into, std::size_t size, off_t offset)
{
    auto* bytes = reinterpret_cast<char*>(into);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t rc = member::pread(fd, bytes + got, size - got, offset + static_cast<off_t>(got));
        if (rc < 0)
            return -1;
        if (rc == 0)
            break;
        got += static_cast<std::size_t>(rc);
    }
    return static_cast<ssize_t>(got);
}

// Reads the file in large reads up to the size it had when it was opened,
// never past it: what lies beyond was not there to be accounted for. A read
// that fails or comes back short is gone over again block by block from
// the first block it did not bring whole: that names every unreadable
// block, and each failed block is passed by reading at the next one, so
// that the damage after it is still found. Returns how far the file could
// be read: size, or less where a read found its end before size.
std::int64_t read_file(int fd, std::int64_t size, file_audit& f, const totals& sums, pattern::progress& shown,
                       int names)
{
    constexpr auto block_bytes = static_cast<std::int64_t>(BLOCK_SIZE);
    const std::int64_t end = (size + block_bytes - 1) / block_bytes;
    for (std::int64_t block = 0; block < end; block += READ_BLOCKS) {
        show_progress(shown, sums, names);
        const std::int64_t at = block * block_bytes;
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(READ_SIZE, size - at));
        ssize_t rc = member::pread(fd, buffer, want, at);
        const std::int64_t whole = rc > 0 ? rc / block_bytes : 0;
        for (std::int64_t b = 0; b < whole; ++b)
            f.read_whole(block + b, buffer + b * BLOCK_WORDS);
        if (rc == static_cast<ssize_t>(want))
            continue;
        const std::int64_t last = std::min(block + READ_BLOCKS, end);
        // A page the kernel failed may stand for a whole folio of good
        // blocks around the bad one (btrfs after a verifier's read); read
        // afresh, block by block, each is failed or served on its own.
        (void)::posix_fadvise(fd, (block + whole) * block_bytes, (last - block - whole) * block_bytes,
                              POSIX_FADV_DONTNEED);
        for (std::int64_t k = block + whole; k < last; ++k) {
            const std::int64_t from = k * block_bytes;
            const auto part = static_cast<std::size_t>(std::min(block_bytes, size - from));
            rc = read_at(fd, buffer, part, from);
            if (rc < 0) {
                f.unreadable(k, errno);
                continue;
            }
            if (rc < static_cast<ssize_t>(part))
                return from + rc;
            if (part == BLOCK_SIZE)
                f.read_whole(k, buffer);
        }
    }
    return size;
}

// The end of the open file, as lseek finds it: a block device has no size
// in its inode, and finds its end as a file does.
std::int64_t end_of(int fd)
{
    return std::max<off_t>(::lseek(fd, 0, SEEK_END), 0);
}

// One name of the set: what it is, and for a file what it holds. The
// length in whole blocks of a file of whole blocks goes to lengths, for
// the lengths to be held against the set's own once every file is read.
void audit_name(int index, const char* name, const member::opened& file, const options& o, report& out,
                totals& sums, pattern::progress& shown, dumps& dumped, std::int64_t& length)
{
    if (file.fd < 0) {
        if (member::is_special(file.type))
            out.special(index, name, file.type);
        else if (file.err == ENOENT)
            out.missing(index, name);
        else
            out.open_error(index, name, file.err);
        return;
    }
    if (file.type == member::kind::directory) {
        out.special(index, name, file.type);
        return;
    }
    const std::int64_t size = end_of(file.fd);
    ++sums.files;
    file_audit f(index, name, out, sums, dumped);
    const std::int64_t reached = read_file(file.fd, size, f, sums, shown, o.files);
    f.flush();
    if (reached < size)
        out.ended_early(index, name, reached, size);
    if (const std::int64_t now = end_of(file.fd); now != size)
        out.size_changed(index, name, size, now);
    const std::int64_t blocks = size / static_cast<std::int64_t>(BLOCK_SIZE);
    if (size % static_cast<std::int64_t>(BLOCK_SIZE) != 0)
        out.not_whole(index, name, size);
    else if (o.blocks && blocks != *o.blocks)
        out.length(index, name, blocks, *o.blocks);
    else if (!o.blocks)
        length = blocks;
    show_progress(shown, sums, o.files);
}

// The length most files of the set have, the longer of two as common; -1
// when no file was of whole blocks.
std::int64_t common_length(const std::int64_t* lengths, int count)
{
    static std::int64_t sorted[pattern::SET_SIZE];
    const int n = static_cast<int>(std::copy_if(lengths, lengths + count, sorted,
                                                [](std::int64_t l) { return l >= 0; }) -
                                   sorted);
    std::sort(sorted, sorted + n);
    std::int64_t best = -1;
    int best_count = 0;
    for (int i = 0; i < n;) {
        int j = i;
        while (j < n && sorted[j] == sorted[i])
            ++j;
        if (j - i >= best_count) { // ascending, so a tie goes to the longer
            best = sorted[i];
            best_count = j - i;
        }
        i = j;
    }
    return best;
}

// Without a length asked for, the set's own is the one most of its files
// have; each file of whole blocks of another length is told, in index
// order, once all are read.
void tell_lengths(const options& o, const std::int64_t* lengths, report& out)
{
    const std::int64_t expected = common_length(lengths, o.files);
    char name[pattern::NAME_SIZE];
    for (int index = 0; index < o.files; ++index) {
        if (lengths[index] < 0 || lengths[index] == expected)
            continue;
        (void)pattern::form_name(name, o.prefix, index);
        out.length(index, name, lengths[index], expected);
    }
}

} // namespace

int run(const options& o)
{
    if (!prefix_fits(o.prefix))
        return status::USAGE;
    // Line buffering lets every finding reach a pipe as it is found, and
    // keeps them when the run is stopped. The buffer holds the longest line
    // (a name of control characters and bytes that are not UTF-8, escaped
    // and in hex), so that every line goes out in one write and the lines
    // of runs that share an output never cut into each other.
    static char outbuf[16384];
    std::setvbuf(stdout, outbuf, _IOLBF, sizeof outbuf);

    pattern::progress shown;
    report out(o.json, shown);
    totals sums;
    dumps dumped(shown);
    if (o.dump != nullptr && !dumped.open(o.dump))
        return status::STOPPED;
    static std::int64_t lengths[pattern::SET_SIZE];
    std::fill(lengths, lengths + pattern::SET_SIZE, -1);
    read_ahead ahead(o.prefix, o.files, o.streams);
    verdict v = set::walk(
        o.prefix, o.files,
        [&](int index, const char* name, const member::opened& file) {
            ahead.at(index);
            sums.names = index + 1;
            audit_name(index, name, file, o, out, sums, shown, dumped, lengths[index]);
            return verdict::next_file;
        },
        shown);
    if (v == verdict::stop)
        return out.account().finish(status::STOPPED);
    if (!o.blocks)
        tell_lengths(o, lengths, out);
    sums.findings = out.findings();
    out.summary(sums);
    int status = out.account().finish(status::OK);
    if (dumped.lost())
        status = status::worst(status, status::UNWRITTEN);
    return sums.findings == 0 ? status : status::worst(status, status::FINDINGS);
}

} // namespace audit
