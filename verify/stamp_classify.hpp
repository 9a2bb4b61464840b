// How the audit tells a stamped set by its blocks, and what a stamped block
// that is not its own at the generation expected holds instead.
#pragma once

#include "classify.hpp"
#include "stamp.hpp"

#include <cstdint>
#include <optional>

namespace audit {

class stamped_set {
  public:
    // The files whose first blocks say which set and generation are the
    // set's: prefix's first `files`.
    // With streams, that many first blocks are read at once.
    stamped_set(std::optional<std::uint32_t> generation, const char* prefix, int files, int streams = 1)
        : asked_(generation), prefix_(prefix), files_(files), streams_(streams)
    {
    }

    // Whether the set is stamped. The first block read that is not the
    // marker (the marker is the same damage in either format) settles it:
    // stamped when a sector of it has a whole stamped header. Then, unless
    // a generation was asked for, the first blocks of the set's files are
    // read (first_blocks) for the set and the generation expected; only
    // where none of them could be read are they that block's.
    [[nodiscard]] bool stamped(int file, std::int64_t k, pattern::const_block words)
    {
        if (state_ == state::undecided)
            decide(file, k, words);
        return state_ == state::stamped;
    }

    // Block k of file `file` as the expected generation, or generation g,
    // wrote it.
    [[nodiscard]] stamp::expected expect(int file, std::int64_t k) const { return expect(file, k, expected_); }
    [[nodiscard]] stamp::expected expect(int file, std::int64_t k, std::uint32_t g) const
    {
        return stamp::expect({set_, static_cast<std::uint32_t>(file), static_cast<std::uint64_t>(k), 0, g});
    }

    // The set and the generation are the journal's, whatever the blocks say.
    void from_journal(std::uint64_t set, std::uint32_t newest)
    {
        state_ = state::stamped;
        set_ = set;
        expected_ = highest_ = newest;
        journal_ = true;
    }
    [[nodiscard]] bool journal() const { return journal_; }

    // What a block that is not e holds: the causes of a patterned set where
    // they fit (marker, zeros, misplaced, bitflips, other), and where every
    // sector is a whole stamped one, the write they came from.
    [[nodiscard]] diagnosis classify(pattern::const_block words, const stamp::expected& e);

    // Whether d carries on a run of count blocks whose first is first, as
    // one stretch of one other write.
    [[nodiscard]] static bool follows(const diagnosis& first, std::int64_t count, const diagnosis& d);

    // The errno of first_blocks' read of the file's first block, 0 when it
    // did not fail (or was not made).
    [[nodiscard]] int first_block_error(int file) const { return first_failed_[file]; }

    [[nodiscard]] bool is_stamped() const { return state_ == state::stamped; }
    // Whether a block has told the set's format, or the journal has.
    [[nodiscard]] bool decided() const { return state_ != state::undecided; }
    [[nodiscard]] std::uint64_t set() const { return set_; }
    [[nodiscard]] std::uint32_t expected() const { return expected_; }
    [[nodiscard]] bool asked() const { return asked_.has_value(); }
    [[nodiscard]] std::uint32_t highest() const { return highest_; }
    // The block the generation expected was taken from.
    [[nodiscard]] int known_file() const { return known_file_; }
    [[nodiscard]] std::int64_t known_block() const { return known_block_; }

  private:
    void decide(int file, std::int64_t k, pattern::const_block words);
    void first_blocks(int deciding_file, const stamp::block_reading& deciding);
    // Reads the first block of each file from `from` on into readings, by
    // index, with streams_ readers at once.
    void read_first_blocks(int from, stamp::block_reading* readings);
    void saw(const stamp::origin& o)
    {
        if (o.set == set_ && o.generation > highest_)
            highest_ = o.generation;
    }

    enum class state { undecided, patterned, stamped } state_ = state::undecided;
    std::optional<std::uint32_t> asked_;
    const char* prefix_;
    int files_;
    int streams_;
    std::uint64_t set_ = 0;
    std::uint32_t expected_ = 0;
    std::uint32_t highest_ = 0;
    bool journal_ = false;
    int known_file_ = 0;
    int first_failed_[pattern::SET_SIZE] = {};
    std::int64_t known_block_ = 0;
};

} // namespace audit
