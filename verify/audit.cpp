#include "audit.hpp"

#include "audit_report.hpp"
#include "classify.hpp"
#include "member.hpp"
#include "program.hpp"
#include "progress.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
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
    std::int64_t first = 0;
    std::int64_t count = 0;
    diagnosis what; // bad: summed over the run
    int err = 0;    // unreadable

    bool carries_on(const diagnosis& d, std::int64_t k) const
    {
        if (type != kind::bad || d.why != what.why || k != first + count)
            return false;
        // Misplaced blocks belong together only when they are one stretch
        // of the file moved as a whole: block k + 1 holds j + 1.
        return d.why != cause::misplaced ||
               d.holds == pattern::block_value(static_cast<std::uint32_t>(what.holds) + count);
    }
};

class file_audit {
  public:
    file_audit(int index, const char* name, report& out, totals& sums)
        : index_(index), name_(name), out_(out), sums_(sums)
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
        const diagnosis d = classify(block, k);
        if (run_.carries_on(d, k)) {
            ++run_.count;
            run_.what.words += d.words;
            run_.what.bits += d.bits;
            run_.what.sectors += d.sectors;
            return;
        }
        flush();
        run_ = {run_of_blocks::kind::bad, k, 1, d, 0};
    }

    void unreadable(std::int64_t k, int err)
    {
        ++sums_.unreadable_blocks;
        if (run_.type == run_of_blocks::kind::unreadable && run_.err == err && k == run_.first + run_.count) {
            ++run_.count;
            return;
        }
        flush();
        run_ = {run_of_blocks::kind::unreadable, k, 1, {}, err};
    }

    void flush()
    {
        if (run_.type == run_of_blocks::kind::bad)
            out_.bad(index_, name_, run_.first, run_.count, run_.what);
        else if (run_.type == run_of_blocks::kind::unreadable)
            out_.unreadable(index_, name_, run_.first, run_.count, run_.err);
        run_ = {};
    }

  private:
    int index_;
    const char* name_;
    report& out_;
    totals& sums_;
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

// Reads the file in large reads to its end. A read that fails or comes
// back short is gone over again block by block from the first block it
// did not bring whole: that names every unreadable block, and each failed
// block is passed by reading at the next one, up to where the file ended
// when it was opened, so that the damage after it is still found.
void read_file(int fd, std::int64_t size, file_audit& f, const totals& sums, pattern::progress& shown,
               int names)
{
    const std::int64_t end = (size + static_cast<std::int64_t>(BLOCK_SIZE) - 1) / BLOCK_SIZE;
    for (std::int64_t block = 0;; block += READ_BLOCKS) {
        show_progress(shown, sums, names);
        ssize_t rc = member::pread(fd, buffer, READ_SIZE, block * static_cast<off_t>(BLOCK_SIZE));
        const std::int64_t whole = rc > 0 ? rc / static_cast<ssize_t>(BLOCK_SIZE) : 0;
        for (std::int64_t b = 0; b < whole; ++b)
            f.read_whole(block + b, buffer + b * BLOCK_WORDS);
        if (rc == static_cast<ssize_t>(READ_SIZE))
            continue;
        if (rc == 0)
            return;
        for (std::int64_t k = block + whole; k < block + READ_BLOCKS; ++k) {
            rc = member::pread(fd, buffer, BLOCK_SIZE, k * static_cast<off_t>(BLOCK_SIZE));
            if (rc == static_cast<ssize_t>(BLOCK_SIZE)) {
                f.read_whole(k, buffer);
                continue;
            }
            if (rc >= 0) // the end, or the part block before it
                return;
            f.unreadable(k, errno);
            if (k + 1 >= end)
                return;
        }
    }
}

// One name of the set: what it is, and for a file what it holds.
void audit_name(int index, const char* name, const member::opened& file, const options& o, report& out,
                totals& sums, pattern::progress& shown)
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
    // A block device has no size in its inode; lseek finds its end as it
    // finds a file's.
    const off_t size = std::max<off_t>(::lseek(file.fd, 0, SEEK_END), 0);
    ++sums.files;
    file_audit f(index, name, out, sums);
    read_file(file.fd, size, f, sums, shown, o.files);
    f.flush();
    const off_t blocks = size / static_cast<off_t>(BLOCK_SIZE);
    if (size % static_cast<off_t>(BLOCK_SIZE) != 0)
        out.not_whole(index, name, size);
    else if (o.blocks && blocks != *o.blocks)
        out.length(index, name, blocks, *o.blocks);
    show_progress(shown, sums, o.files);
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
    verdict v = set::walk(
        o.prefix, o.files,
        [&](int index, const char* name, const member::opened& file) {
            sums.names = index + 1;
            audit_name(index, name, file, o, out, sums, shown);
            return verdict::next_file;
        },
        shown);
    if (v == verdict::stop)
        return out.account().finish(status::STOPPED);
    sums.findings = out.findings();
    out.summary(sums);
    const int status = out.account().finish(status::OK);
    return sums.findings == 0 ? status : status::worst(status, status::FINDINGS);
}

} // namespace audit
