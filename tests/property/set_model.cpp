/*
 * Edits in-memory files block by block and works out the output and status a verifier must give
 * for a set of them. Single-block edits share a helper that creates a zeroed block on demand, and
 * a block with no entry reads as zeros, so holes need no storage. The sweep takes the indexes in
 * ascending order and adds to one outcome until a short read ends the whole run.
 */
#include "set_model.hpp"

#include <algorithm>
#include <cstring>

namespace model {
namespace {

std::string block_of(std::int32_t value)
{
    std::string bytes(BLOCK, '\0');
    for (std::int64_t w = 0; w < WORDS; ++w)
        std::memcpy(bytes.data() + w * 4, &value, sizeof value);
    return bytes;
}

std::string& writable(entry& file, std::int64_t block)
{
    // A block already stored is kept, so set_word changes four bytes and leaves the rest. The
    // file's size is not touched here.
    auto [it, fresh] = file.data.try_emplace(block, std::string(BLOCK, '\0'));
    return it->second;
}

const char* program(int blocks_per_read)
{
    return blocks_per_read == 1 ? "sweepverify" : "sweepverifypair";
}

const char* condition(int blocks_per_read)
{
    return blocks_per_read == 1 ? "rc == (4096)" : "rc == (4096*2)";
}

enum class next { file, stop };

// One file read as the sweep reads it. A read that meets a failing block
// hands back the blocks before it and the read after it fails, so a
// failing block anywhere in a read ends the file with its read-error line
// and leaves that read's blocks unchecked.
next sweep_file(const entry& file, int index, const std::string& name, int n, sweep_outcome& o)
{
    for (std::int64_t first = 0;; first += n) {
        // Zero only when the read starts at or past the end. With 10000 bytes and pairs, the read
        // at block 0 has 8192 bytes and the one at block 2 has 1808, a short read.
        const std::int64_t available = std::clamp<std::int64_t>(file.readable() - first * BLOCK, 0, n * BLOCK);
        if (available == 0)
            return next::file;
        // Looked at before the short read: a failing block in a short last read ends only this
        // file, not the run.
        for (std::int64_t b = first; b < first + n && b < file.reachable_blocks(); ++b) {
            if (file.eio_blocks.count(b) != 0) {
                o.expected.out += kit::read_error_line(index);
                o.read_errors.insert({index, b});
                return next::file;
            }
        }
        if (available < n * BLOCK) {
            o.expected.err += std::string(program(n)) + ": " + name + ": block " + std::to_string(first) +
                              ": read returned " + std::to_string(available) + " bytes: " + condition(n) +
                              " failed\n";
            o.expected.status = 2;
            return next::stop;
        }
        bool bad = false;
        for (std::int64_t b = first; b < first + n; ++b)
            bad = bad || !file.matches(b);
        // A running total, overwritten after each full read; a file whose first read fails gets no
        // entry.
        o.checked[index] = first + n;
        if (bad) {
            // One line per read, naming its first block even when only the second of a pair is
            // bad.
            o.expected.err += kit::bad_block_line(first);
            o.reported.insert({index, first});
        }
    }
}

} // namespace

std::int32_t entry::word(std::int64_t block, std::int64_t w) const
{
    auto it = data.find(block);
    // So a hole matches at block 0, whose pattern is zero, and not at block 1.
    if (it == data.end())
        return 0;
    std::int32_t value;
    std::memcpy(&value, it->second.data() + w * 4, sizeof value);
    return value;
}

bool entry::matches(std::int64_t block) const
{
    const auto expected = static_cast<std::int32_t>(block);
    for (std::int64_t w = 0; w < WORDS; ++w)
        if (word(block, w) != expected)
            return false;
    return true;
}

entry patterned(std::int64_t size)
{
    entry file;
    file.size = size;
    for (std::int64_t k = 0; k < file.reachable_blocks(); ++k)
        file.data[k] = block_of(static_cast<std::int32_t>(k));
    // The loop stored whole blocks; this zeroes the last one past the end.
    truncate(file, size);
    return file;
}

void write_pattern(entry& file, std::int64_t block)
{
    writable(file, block) = block_of(static_cast<std::int32_t>(block));
}

void damage(entry& file, std::int64_t block)
{
    writable(file, block) = block_of(MARKER);
    // Damage inside the file never shortens it; block 5 of a four-block file makes it 24576 bytes,
    // with block 4 a hole.
    file.size = std::max(file.size, (block + 1) * BLOCK);
}

void set_word(entry& file, std::int64_t block, std::int64_t w, std::int32_t value)
{
    std::memcpy(writable(file, block).data() + w * 4, &value, sizeof value);
}

void write_block(entry& file, std::int64_t block, const std::string& bytes)
{
    writable(file, block) = bytes;
}

// Past the end a file holds nothing; should it grow later, that stretch
// reads back as zeros.
void truncate(entry& file, std::int64_t size)
{
    // Set first, since reachable_blocks() counts from it. For 6000 bytes, blocks from 2 on go and
    // block 1 is zeroed from byte 1904.
    file.size = size;
    file.data.erase(file.data.lower_bound(file.reachable_blocks()), file.data.end());
    auto last = file.data.find(size / BLOCK);
    if (std::int64_t cut = size % BLOCK; cut != 0 && last != file.data.end())
        std::fill(last->second.begin() + cut, last->second.end(), '\0');
}

sweep_outcome sweep(const set_contents& set, const std::string& prefix, int blocks_per_read)
{
    sweep_outcome o;
    o.expected.status = 0;
    bool unread = false;
    for (const auto& [index, file] : set) {
        const std::string name = prefix + std::to_string(index);
        if (file.directory)
            continue;
        // A FIFO is never read, but told, and the run ends with status 4.
        if (file.fifo) {
            o.expected.err += std::string(program(blocks_per_read)) + ": " + name +
                              ": not a patterned file: a FIFO; passed over\n";
            unread = true;
            continue;
        }
        if (sweep_file(file, index, name, blocks_per_read, o) == next::stop)
            break;
    }
    // A short read's status 2 outranks a passed-over FIFO.
    if (unread && o.expected.status == 0)
        o.expected.status = 4;
    return o;
}

} // namespace model
