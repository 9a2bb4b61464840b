#include "stamp_classify.hpp"

#include "member.hpp"
#include "read_ahead.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace audit {
namespace {

using pattern::BLOCK_WORDS;
using pattern::word;

alignas(64) word own[BLOCK_WORDS];

// One buffer for each reader of the first blocks.
alignas(4096) word firsts[MAX_STREAMS][BLOCK_WORDS];

// What the first block of the file name says, read once as first_blocks
// explains; nothing stamped where it is not a regular file or a block
// device, or could not be read whole, with err set where the read failed,
// and no_room where the open failed for want of descriptors or memory.
stamp::block_reading read_first_block(const char* name, int& err, word* first, bool& no_room)
{
    const member::opened m = member::open(name, O_RDONLY | O_CLOEXEC);
    no_room = m.fd < 0 && member::out_of_resources(m.err);
    if (m.fd < 0)
        return {};
    stamp::block_reading b;
    if (m.type == member::kind::regular || m.type == member::kind::block_device) {
        (void)::posix_fadvise(m.fd, 0, 0, POSIX_FADV_RANDOM);
        const ssize_t got = member::pread(m.fd, first, pattern::BLOCK_SIZE, 0);
        if (got < 0)
            err = errno;
        else if (got == static_cast<ssize_t>(pattern::BLOCK_SIZE))
            b = stamp::read_block(pattern::const_block(first, BLOCK_WORDS));
    }
    ::close(m.fd);
    return b;
}

// The first blocks of the files of a set that a reader of them takes next,
// one after another.
struct first_pass {
    const char* prefix;
    int files;
    int* failed;
    stamp::block_reading* readings;
    bool* no_room;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int next = 0;
    int buffers = 0;

    int take(int& buffer)
    {
        ::pthread_mutex_lock(&lock);
        const int index = next < files ? next++ : -1;
        if (buffer < 0)
            buffer = buffers++;
        ::pthread_mutex_unlock(&lock);
        return index;
    }
};

void* read_first_blocks_of(void* context)
{
    auto& pass = *static_cast<first_pass*>(context);
    char name[pattern::NAME_SIZE];
    int buffer = -1;
    for (int index; (index = pass.take(buffer)) >= 0;) {
        (void)pattern::form_name(name, pass.prefix, index);
        pass.readings[index] = read_first_block(name, pass.failed[index], firsts[buffer], pass.no_room[index]);
    }
    return nullptr;
}

} // namespace

void stamped_set::decide(int file, std::int64_t k, pattern::const_block words)
{
    if (pattern::intact(words, pattern::MARKER))
        return;
    state_ = state::patterned;
    const stamp::block_reading b = stamp::read_block(words);
    if (!b.stamped)
        return;
    state_ = state::stamped;
    set_ = b.set;
    expected_ = asked_ ? *asked_ : b.generation;
    highest_ = expected_;
    known_file_ = file;
    known_block_ = k;
    if (!asked_)
        first_blocks(file, b);
}

// What each read finds is kept by index, so that what the pass makes of
// the readings does not hang on the order the readers met them in. A
// reader that could not be started leaves fewer at once; a file a reader
// could not open for want of a descriptor (the readers ahead of the audit
// hold some) is read again once the others are done, as one stream reads
// it.
void stamped_set::read_first_blocks(int from, stamp::block_reading* readings)
{
    static bool no_room[pattern::SET_SIZE];
    first_pass pass{prefix_, files_, first_failed_, readings, no_room};
    pass.next = from;
    pthread_t readers[MAX_STREAMS - 1];
    int started = 0;
    for (; started < std::min(streams_, MAX_STREAMS) - 1; ++started)
        if (::pthread_create(&readers[started], nullptr, read_first_blocks_of, &pass) != 0)
            break;
    (void)read_first_blocks_of(&pass);
    for (int r = 0; r < started; ++r)
        ::pthread_join(readers[r], nullptr);
    char name[pattern::NAME_SIZE];
    for (int index = from; index < files_ && started > 0; ++index)
        if (no_room[index]) {
            (void)pattern::form_name(name, prefix_, index);
            readings[index] = read_first_block(name, first_failed_[index], firsts[0], no_room[index]);
        }
}

// The audit writes each finding as it finds it, so it must know the
// generation before the first; one block's is not enough, as the one write
// of it may have been lost, or a cache may serve it old, and every fresh
// block of the set would then be told ahead of it. So the first block of
// every file after the one whose block settled the format is read before
// the audit goes on (the files before it hold no block that could: they
// are missing, special, unreadable or the marker, and are told already),
// and that file counts by the block the audit read itself. The set is the
// one most of these blocks belong to (a block of another set there is
// foreign, and changes neither the set nor the generation); the
// generation, the highest any of them of that set holds, taken from the
// file of the lowest index that holds it. A rewrite writes every block of
// a file, so a file whose first block is of generation G was rewritten at
// G; a generation found only past the first blocks is not seen here.
//
// A read that fails or falls short is passed over here: the audit's own
// pass reads every block and tells what it finds. Each is read as the
// audit's own pass reads, through the page cache, with readahead off so
// that it brings in that block alone: it is the audit's first read of the
// block, made a little early, and its own pass is then served the same
// bytes. Neither O_DIRECT nor dropping the page afterwards would leave
// that pass as it was. An O_DIRECT read on a FUSE file system (GlusterFS)
// makes the client drop its cached pages of the file, the very pages an
// audit there must find stale; dropping the page after the read
// (POSIX_FADV_DONTNEED) drops a page cached before the audit too, which
// its pass would then read from the storage and not from that cache. A
// read here that failed is kept (first_block_error): where the audit's own
// read of the block then succeeds, the storage failed a read of it and
// served the next, and the audit tells it as the intermittent error it is,
// so that a fault that fails one read is not hidden by this one.
void stamped_set::first_blocks(int deciding_file, const stamp::block_reading& deciding)
{
    struct first_block {
        std::uint64_t set;
        std::uint32_t generation;
        int file;
    };
    static first_block found[pattern::SET_SIZE];
    static stamp::block_reading readings[pattern::SET_SIZE];
    read_first_blocks(deciding_file + 1, readings);
    found[0] = {deciding.set, deciding.generation, deciding_file};
    int count = 1;
    for (int index = deciding_file + 1; index < files_; ++index)
        if (const stamp::block_reading& b = readings[index]; b.stamped)
            found[count++] = {b.set, b.generation, index};
    // The set most first blocks belong to; of two as common, the one of
    // the file of the lowest index.
    // By set, and within one by index, as a stable sort would leave them,
    // without the buffer it would allocate.
    std::sort(found, found + count, [](const first_block& a, const first_block& b) {
        return a.set != b.set ? a.set < b.set : a.file < b.file;
    });
    int best = 0;
    int best_count = 0;
    for (int i = 0; i < count;) {
        int j = i;
        while (j < count && found[j].set == found[i].set)
            ++j;
        if (j - i > best_count || (j - i == best_count && found[i].file < found[best].file)) {
            best = i;
            best_count = j - i;
        }
        i = j;
    }
    // Sorted so, the files of one set are in index order: the
    // first of the highest generation is the lowest index holding it.
    int high = best;
    for (int i = best; i < best + best_count; ++i)
        if (found[i].generation > found[high].generation)
            high = i;
    set_ = found[high].set;
    expected_ = highest_ = found[high].generation;
    if (found[high].file != deciding_file) {
        known_file_ = found[high].file;
        known_block_ = 0;
    }
}

// A block of another write is told by the headers of its sectors, each
// checked by its own check word and fill, so that it names where it came
// from; only a block with a sector that is none of its own and no whole
// stamped one is held word by word against its own, as a patterned block
// is against its pattern.
diagnosis stamped_set::classify(pattern::const_block words, const stamp::expected& e)
{
    stamp::fill(pattern::block(own, BLOCK_WORDS), e);
    diagnosis d;
    d.stamped = true;
    d.own_set = set_;
    d.expected_generation = e.where.generation;
    if (pattern::mismatches(words, words[0]) == 0) {
        const word first = words[0];
        d.why = first == pattern::MARKER ? cause::marker : first == 0 ? cause::zeros : cause::misplaced;
        d.holds = d.why == cause::misplaced ? first : 0;
        return d;
    }
    std::uint32_t wrong_sectors = 0;
    std::uint8_t wrong_mask = 0;
    bool all_whole = true;
    for (std::size_t s = 0; s < SECTORS; ++s) {
        const word* sector = words.data() + s * SECTOR_WORDS;
        if (std::memcmp(sector, own + s * SECTOR_WORDS, SECTOR_WORDS * sizeof(word)) == 0)
            continue;
        ++wrong_sectors;
        wrong_mask = static_cast<std::uint8_t>(wrong_mask | 1u << s);
        const stamp::sector_reading r = stamp::read_sector(sector);
        all_whole = all_whole && r.stamped && r.whole;
        d.sector_from[s] = r.from;
        if (r.stamped && r.whole)
            saw(r.from);
    }
    if (all_whole) {
        const stamp::origin& o = d.sector_from[0];
        bool one_block = wrong_sectors == SECTORS;
        for (std::size_t s = 0; s < SECTORS && one_block; ++s)
            one_block = d.sector_from[s].same_block(o) && d.sector_from[s].sector == s;
        if (one_block) {
            d.from = o;
            if (o.set != e.where.set)
                d.why = cause::foreign;
            else if (o.file != e.where.file || o.block != e.where.block)
                d.why = cause::misdirected;
            else
                d.why = o.generation < e.where.generation ? cause::stale : cause::ahead;
            return d;
        }
        d.why = cause::torn;
        d.sectors = wrong_sectors;
        d.wrong_sectors = wrong_mask;
        return d;
    }
    std::uint32_t wrong = 0;
    for (std::size_t w = 0; w < BLOCK_WORDS; ++w)
        wrong += static_cast<std::uint32_t>(words[w] != own[w]);
    word_by_word(words, [](std::uint32_t w) { return own[w]; }, wrong, d);
    return d;
}

bool stamped_set::follows(const diagnosis& first, std::int64_t count, const diagnosis& d)
{
    switch (d.why) {
    case cause::stale:
    case cause::ahead:
        return d.from.generation == first.from.generation;
    case cause::misdirected:
    case cause::foreign:
        return d.from.set == first.from.set && d.from.file == first.from.file &&
               d.from.generation == first.from.generation &&
               d.from.block == first.from.block + static_cast<std::uint64_t>(count);
    default:
        return true;
    }
}

} // namespace audit
