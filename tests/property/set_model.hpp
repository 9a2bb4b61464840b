// A model of a file set and of what each verifier must write for it, worked
// out from the rules alone (the pattern, the match rule, the sweep's order,
// its read-error line and its stop), so that the matrix can hold the real
// programs against something that shares none of their code.
#pragma once

#include "kit.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace model {

inline constexpr std::int64_t BLOCK = 4096;
inline constexpr std::int64_t WORDS = 1024;
inline constexpr std::int32_t MARKER = 123456;

// What one index of a set holds. A missing index is simply not in the set.
struct entry {
    bool directory = false;
    bool fifo = false;
    std::int64_t size = 0;                    // bytes
    std::map<std::int64_t, std::string> data; // blocks written; the rest of the file reads as zeros
    std::set<std::int64_t> eio_blocks;        // blocks whose reads fail with EIO
    std::int64_t ends_at = -1;                // reads find the end at this byte, while size stays

    std::int64_t whole_blocks() const { return size / BLOCK; }
    // The bytes a read can reach before it finds the end.
    std::int64_t readable() const { return ends_at >= 0 && ends_at < size ? ends_at : size; }
    // Blocks a read can reach, the last one possibly partial.
    std::int64_t reachable_blocks() const { return (size + BLOCK - 1) / BLOCK; }
    std::int32_t word(std::int64_t block, std::int64_t w) const;
    bool matches(std::int64_t block) const;
};

using set_contents = std::map<int, entry>;

// A patterned file of size bytes (whole blocks, or a last block cut short).
entry patterned(std::int64_t size);
// Gives block its own pattern, as a patterned file holds it.
void write_pattern(entry& file, std::int64_t block);
// What corrupt does to a file: block becomes the marker, growing the file
// with zeros up to it when it lies past the end.
void damage(entry& file, std::int64_t block);
void set_word(entry& file, std::int64_t block, std::int64_t w, std::int32_t value);
// Replaces a whole block with bytes (4096 of them).
void write_block(entry& file, std::int64_t block, const std::string& bytes);
// What ftruncate does: the file ends at size; grown again, it reads as zeros.
void truncate(entry& file, std::int64_t size);

using place = std::pair<int, std::int64_t>; // (index, block)

// What a sweep must give back, and what it looked at on the way.
struct sweep_outcome {
    kit::result expected;
    std::set<place> reported;            // first block of every reported block or pair
    std::set<place> read_errors;         // the block whose read failed, per reported file
    std::map<int, std::int64_t> checked; // blocks of each file compared with their pattern
};

// blocks_per_read: 1 for sweepverify, 2 for sweepverifypair. prefix is the
// one the program is given; it names the file in the stop's diagnostic.
sweep_outcome sweep(const set_contents& set, const std::string& prefix, int blocks_per_read);

} // namespace model
