#include "audit.hpp"

#include "audit_dump.hpp"
#include "audit_report.hpp"
#include "classify.hpp"
#include "leftover.hpp"
#include "ledger.hpp"
#include "member.hpp"
#include "program.hpp"
#include "progress.hpp"
#include "read_ahead.hpp"
#include "stamp_classify.hpp"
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
// cached set; the one buffer is the whole of the audit's memory for data
// while no read fails.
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
        if (d.why == cause::misplaced)
            return d.holds == pattern::block_value(static_cast<std::uint32_t>(blocks.what.holds) + blocks.count);
        return stamped_set::follows(blocks.what, blocks.count, d);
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
                blocks.list(k, d.flips[i].word, d.flips[i].found, d.flips[i].expected);
        } else if (d.why == cause::torn) {
            for (std::uint32_t s = 0; s < SECTORS; ++s)
                if (d.wrong_sectors >> s & 1)
                    blocks.list(k, s, 0, 0, d.sector_from[s]);
        }
    }
};

class file_audit {
  public:
    file_audit(int index, const char* name, report& out, totals& sums, dumps& dumped, stamped_set& stamps,
               const ledger& acks)
        : index_(index), name_(name), out_(out), sums_(sums), dumped_(dumped), stamps_(stamps),
          acks_(acks.has_set() ? &acks : nullptr),
          acknowledged_(acks_ != nullptr && !acks.in_flight(index) ? acks.acknowledged(index) : 0)
    {
    }

    void read_whole(std::int64_t k, const word* words)
    {
        ++sums_.blocks;
        const pattern::const_block block(words, BLOCK_WORDS);
        const bool stamped = stamps_.stamped(index_, k, block);
        stamp::expected own;
        if (stamped ? stamp::intact(block, own = acks_ ? stamps_.expect(index_, k, acks_->expected(index_))
                                                       : stamps_.expect(index_, k))
                    : pattern::intact(block, pattern::block_value(k))) {
            flush();
            return;
        }
        if (acks_ != nullptr && another_allowed(block, k)) {
            ++sums_.in_flight;
            flush();
            return;
        }
        const diagnosis d = stamped ? stamps_.classify(block, own) : classify(block, k);
        if (acks_ != nullptr && allowed(d, k)) {
            ++sums_.in_flight;
            flush();
            return;
        }
        ++sums_.bad_blocks;
        if (acknowledged_ != 0) {
            ++sums_.lost_blocks;
            lost_ = true;
        }
        dumped_.dump(index_, k, words);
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

    // The large read of count blocks from first failed with err, and every
    // one of them was read on a second try.
    void intermittent(std::int64_t first, std::int64_t count, int err)
    {
        flush();
        out_.intermittent(index_, name_, first, count, err);
    }

    // The audit's read of block 0 succeeded: where the read of it made to
    // learn the generation (stamped_set::first_blocks) failed, the storage
    // failed a read of the block and served the next.
    void first_block_read()
    {
        if (const int err = stamps_.first_block_error(index_); err != 0)
            intermittent(0, 1, err);
    }

    void flush()
    {
        if (run_.type == run_of_blocks::kind::bad)
            out_.bad(index_, name_, run_.blocks, acknowledged_);
        else if (run_.type == run_of_blocks::kind::unreadable)
            out_.unreadable(index_, name_, run_.blocks.first, run_.blocks.count, run_.err);
        run_.type = run_of_blocks::kind::none;
    }

    // Whether an acknowledged write of this file was found lost.
    [[nodiscard]] bool lost() const { return lost_; }

  private:
    // A block of a rewrite that was begun and not acknowledged may hold the
    // generation before it or the new one, whole ...
    bool another_allowed(pattern::const_block block, std::int64_t k) const
    {
        bool found = false;
        acks_->each_other(index_, [&](std::uint32_t g) {
            found = found || stamp::intact(block, stamps_.expect(index_, k, g));
        });
        return found;
    }

    // ... or torn between the two within the block; and where the journal
    // never saw the set made, any older generation.
    bool allowed(const diagnosis& d, std::int64_t k) const
    {
        if (!d.stamped || d.own_set != acks_->set())
            return false;
        if (d.why == cause::stale || d.why == cause::ahead)
            return acks_->allowed(index_, d.from.generation);
        if (d.why != cause::torn)
            return false;
        for (std::uint32_t s = 0; s < SECTORS; ++s) {
            if ((d.wrong_sectors >> s & 1) == 0)
                continue;
            const stamp::origin& o = d.sector_from[s];
            if (o.set != acks_->set() || o.file != static_cast<std::uint32_t>(index_) ||
                o.block != static_cast<std::uint64_t>(k) || o.sector != s || !acks_->allowed(index_, o.generation))
                return false;
        }
        return true;
    }

    int index_;
    const char* name_;
    report& out_;
    totals& sums_;
    dumps& dumped_;
    stamped_set& stamps_;
    const ledger* acks_;
    // The generation the file's last write was acknowledged at, 0 when a
    // rewrite was begun after it: a block of such a file that is neither
    // generation is damage, not a lost acknowledgment.
    std::uint32_t acknowledged_;
    bool lost_ = false;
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

// What a read brought: bytes read, and the errno of the read that failed
// before all came, 0 when none failed (fewer bytes then means the file
// ended there).
struct got {
    std::int64_t bytes = 0;
    int err = 0;
};

// Reads size bytes at offset, made again after a short count until the
// file ends.
got read_at(int fd, word* into, std::size_t size, off_t offset)
{
    auto* bytes = reinterpret_cast<char*>(into);
    got g;
    while (g.bytes < static_cast<std::int64_t>(size)) {
        const auto done = static_cast<std::size_t>(g.bytes);
        const ssize_t rc = member::pread(fd, bytes + done, size - done, offset + g.bytes);
        if (rc < 0) {
            g.err = errno;
            break;
        }
        if (rc == 0)
            break;
        g.bytes += rc;
    }
    return g;
}

// A read through the page cache that meets a block it cannot read after
// some it could returns those, and drops the error: the next read at that
// point may be served. Such a read is a failed one; the page cache fails a
// block it could not read with EIO, so it is told with that.
constexpr int CUT_SHORT = EIO;

// Why a failed read is gone over block by block, and how.
//
// The page cache holds a file in folios, which for btrfs and XFS (and
// FUSE, and any file system with large folios) hold up to 2 MiB: readahead
// makes them larger as a file is read on. The file system reads a folio as
// one, and marks it up to date only when every block of it came back: one
// block it refuses (a checksum btrfs finds wrong, a range the device under
// XFS fails) leaves the whole folio failed, and every read of any block of
// it fails too, with the same EIO, for as long as the folio is cached. A
// verifier's read leaves such folios behind, and a read block by block
// through readahead builds new ones around the bad block.
//
// So the blocks are read again with readahead off (POSIX_FADV_RANDOM),
// which makes each read of a block bring that block alone into a folio of
// its own, after the cached folios around the failure are dropped. A folio
// lies within the stretch of its own size it is aligned to, so dropping
// the aligned stretch of the largest folio the page cache makes (a PMD's
// 2 MiB on x86-64 and arm64 with 4 KiB pages) drops any that failed there;
// posix_fadvise drops only folios wholly inside the range it is given.
// Every block of that stretch is read again, not only those of the large
// read that failed: a folio that failed may reach past the large read, and
// its bad block is then further on, yet the large read was refused for it.
constexpr std::int64_t FOLIO_REACH = (std::int64_t{2} << 20) / static_cast<std::int64_t>(BLOCK_SIZE);

alignas(64) word reread[FOLIO_REACH * BLOCK_WORDS]; // touched only once a read has failed

// Readahead off, for a re-read pass over the stretch of blocks [first,
// last), and on again once it is done.
class without_readahead {
  public:
    without_readahead(int fd, std::int64_t first, std::int64_t last) : fd_(fd)
    {
        constexpr auto block_bytes = static_cast<off_t>(BLOCK_SIZE);
        (void)::posix_fadvise(fd, first * block_bytes, (last - first) * block_bytes, POSIX_FADV_DONTNEED);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    ~without_readahead() { (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_NORMAL); }
    without_readahead(const without_readahead&) = delete;
    without_readahead& operator=(const without_readahead&) = delete;

  private:
    int fd_;
};

// Block k read on its own, up to size; a read that fails is tried once
// more, so that a block is called unreadable only when the storage refuses
// it twice in a row, not for one fault that happened to meet this read.
got read_block(int fd, word* into, std::int64_t k, std::int64_t size)
{
    constexpr auto block_bytes = static_cast<std::int64_t>(BLOCK_SIZE);
    const auto part = static_cast<std::size_t>(std::min(block_bytes, size - k * block_bytes));
    got g = read_at(fd, into, part, k * block_bytes);
    if (g.err != 0)
        g = read_at(fd, into, part, k * block_bytes);
    return g;
}

// The large read of blocks [from, last) failed with err. Reads again, block
// by block, every block from `from` to the end of the stretch a failed folio
// may reach, or to the file's last block, end, when that comes first: when
// every one comes back, the failed read is told as intermittent, before what
// the blocks hold. Returns the block the large reads go on from, or -1 with
// ended set to where the file ended, when a read found its end before size.
std::int64_t read_again(int fd, std::int64_t size, std::int64_t end, std::int64_t from, std::int64_t last,
                        int err, file_audit& f, std::int64_t& ended)
{
    constexpr auto block_bytes = static_cast<std::int64_t>(BLOCK_SIZE);
    const std::int64_t first = from / FOLIO_REACH * FOLIO_REACH;
    const std::int64_t stop = std::min(first + FOLIO_REACH, end);
    static int failed[FOLIO_REACH];
    std::int64_t reached = stop;
    bool refused = false;
    {
        const without_readahead pass(fd, first, first + FOLIO_REACH);
        for (std::int64_t k = from; k < stop; ++k) {
            const got g = read_block(fd, reread + (k - first) * BLOCK_WORDS, k, size);
            failed[k - first] = g.err;
            refused = refused || g.err != 0;
            if (g.err == 0 && g.bytes < std::min(block_bytes, size - k * block_bytes)) {
                reached = k;
                ended = k * block_bytes + g.bytes;
                break;
            }
        }
    }
    if (!refused && reached == stop)
        f.intermittent(from, last - from, err);
    for (std::int64_t k = from; k < reached; ++k) {
        if (failed[k - first] != 0)
            f.unreadable(k, failed[k - first]);
        else if (size - k * block_bytes >= block_bytes)
            f.read_whole(k, reread + (k - first) * BLOCK_WORDS);
    }
    return reached == stop ? stop : -1;
}

// Reads the file in large reads up to the size it had when it was opened,
// never past it: what lies beyond was not there to be accounted for. A read
// that fails or falls short is gone over again block by block (read_again),
// which also finds where a file that ended early ends: that names
// every unreadable block, and each failed block is passed by reading at the
// next one, so that the damage after it is still found. Returns how far the
// file could be read: size, or less where a read found its end before size.
// A read of a range that a reader ahead saw fail (read_ahead's failed_read)
// is held to have failed as that one did, however it went itself: the
// storage failed a read of the range, and it is gone over again block by
// block as a read of the audit's own that failed would be.
std::int64_t read_file(int fd, std::int64_t size, file_audit& f, const totals& sums, pattern::progress& shown,
                       int names, const failed_read& ahead)
{
    constexpr auto block_bytes = static_cast<std::int64_t>(BLOCK_SIZE);
    const std::int64_t end = (size + block_bytes - 1) / block_bytes;
    for (std::int64_t block = 0; block < end;) {
        show_progress(shown, sums, names);
        const std::int64_t at = block * block_bytes;
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(READ_SIZE, size - at));
        ssize_t rc = member::pread(fd, buffer, want, at);
        const bool failed_ahead = at == ahead.at && rc == static_cast<ssize_t>(want);
        if (failed_ahead)
            rc = -1;
        const std::int64_t whole = rc > 0 ? rc / block_bytes : 0;
        if (block == 0 && whole > 0)
            f.first_block_read();
        for (std::int64_t b = 0; b < whole; ++b)
            f.read_whole(block + b, buffer + b * BLOCK_WORDS);
        if (rc == static_cast<ssize_t>(want)) {
            block += READ_BLOCKS;
            continue;
        }
        const int err = failed_ahead ? (ahead.err != 0 ? ahead.err : CUT_SHORT) : rc < 0 ? errno : CUT_SHORT;
        std::int64_t ended = size;
        block = read_again(fd, size, end, block + whole, std::min(block + READ_BLOCKS, end), err, f, ended);
        if (block < 0)
            return ended;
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
void audit_name(int index, const char* name, const member::opened& file, const failed_read& ahead,
                const options& o, report& out, totals& sums, pattern::progress& shown, dumps& dumped,
                stamped_set& stamps, const ledger& acks, std::int64_t& length)
{
    const std::uint32_t acknowledged = acks.has_set() ? acks.acknowledged(index) : 0;
    if (acks.on()) {
        if (acknowledged != 0)
            ++sums.acknowledged;
        else
            ++sums.unacknowledged;
    }
    if (file.fd < 0) {
        if (member::is_special(file.type)) {
            out.special(index, name, file.type);
        } else if (file.err == ENOENT && acknowledged != 0) {
            ++sums.lost_files;
            sums.lost_blocks += acks.acknowledged_blocks(index);
            out.lost_missing(index, name, acknowledged);
        } else if (file.err == ENOENT && acks.has_set() && acks.may_be_missing(index)) {
            ++sums.missing_unacknowledged;
        } else if (file.err == ENOENT) {
            out.missing(index, name);
        } else {
            out.open_error(index, name, file.err);
        }
        return;
    }
    if (file.type == member::kind::directory) {
        out.special(index, name, file.type);
        return;
    }
    const std::int64_t size = end_of(file.fd);
    ++sums.files;
    file_audit f(index, name, out, sums, dumped, stamps, acks);
    const std::int64_t reached = read_file(file.fd, size, f, sums, shown, o.files, ahead);
    f.flush();
    // An acknowledged file cut short lost the acknowledged blocks past its
    // end as surely as one that holds them wrong.
    const std::int64_t owed = acks.has_set() && !acks.in_flight(index) && acknowledged != 0
                                  ? acks.acknowledged_blocks(index)
                                  : 0;
    const std::int64_t kept = reached / static_cast<std::int64_t>(BLOCK_SIZE);
    if (kept < owed)
        sums.lost_blocks += owed - kept;
    if (f.lost() || kept < owed)
        ++sums.lost_files;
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

// After a cut, the temporary files of a sweepfill that was writing them:
// no part of the set, named so that they can be taken away (a sweepfill
// over the set does).
void name_temporary(const options& o, report& out, totals& sums)
{
    struct seen {
        report& out;
        totals& sums;
    } s{out, sums};
    const int err = leftover::each(
        o.prefix, o.files,
        [](const char* path, int, pid_t, void* context) {
            auto* s = static_cast<seen*>(context);
            ++s->sums.temporary;
            s->out.temporary(path);
        },
        &s);
    if (err != 0 && err != ENOENT)
        diag(err, "%s: opendir (for the temporary files of sweepfill)", o.prefix);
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
    const int streams = streams_within_open_files(o.streams);
    stamped_set stamps(o.generation, o.prefix, o.files, streams);
    static ledger acks;
    if (o.journal != nullptr) {
        if (!acks.load(o.journal))
            return status::STOPPED;
        if (acks.has_set())
            stamps.from_journal(acks.set(), acks.newest());
    }
    static std::int64_t lengths[pattern::SET_SIZE];
    std::fill(lengths, lengths + pattern::SET_SIZE, -1);
    read_ahead ahead(o.prefix, o.files, streams);
    verdict v = set::walk(
        o.prefix, o.files,
        [&](int index, const char* name, const member::opened& file) {
            sums.names = index + 1;
            audit_name(index, name, file, ahead.failed_ahead(), o, out, sums, shown, dumped, stamps, acks,
                       lengths[index]);
            if ((index + 1) % PROGRESS_NAMES == 0 && index + 1 < o.files)
                out.progress(index + 1);
            return verdict::next_file;
        },
        shown, [&](int index, const char* name) { return ahead.open(index, name, stamps.decided()); });
    if (v == verdict::stop)
        return out.account().finish(status::STOPPED);
    if (!o.blocks)
        tell_lengths(o, lengths, out);
    if (acks.on())
        name_temporary(o, out, sums);
    sums.findings = out.findings();
    out.summary(sums, stamps, acks);
    int status = out.account().finish(status::OK);
    if (dumped.lost())
        status = status::worst(status, status::UNWRITTEN);
    if (acks.damaged() > 0)
        status = status::worst(status, status::UNREAD);
    if (sums.lost_files > 0)
        status = status::worst(status, status::LOST);
    return sums.findings == 0 ? status : status::worst(status, status::FINDINGS);
}

} // namespace audit
