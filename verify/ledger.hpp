// What the acknowledgment journal (journal.hpp) promises of each file of a
// set after a power cut: the generation its last acknowledgment gave it,
// and the runs begun after that, whose writes may or may not have landed.
#pragma once

#include "pattern.hpp"

#include <cstdint>
#include <vector>

namespace audit {

class ledger {
  public:
    // Reads the journal at path, telling a torn last line (accepted) and any
    // other damaged line (left out). false, told, when it is no journal.
    [[nodiscard]] bool load(const char* path);

    [[nodiscard]] bool on() const { return path_ != nullptr; }
    // Whether a run of some set is recorded; the set audited is the last
    // run's.
    [[nodiscard]] bool has_set() const { return !runs_.empty(); }
    [[nodiscard]] std::uint64_t set() const { return set_; }
    // The generation of the last run: what a file not acknowledged is
    // held against first.
    [[nodiscard]] std::uint32_t newest() const { return runs_.back().generation; }

    // The generation file was last acknowledged at, 0 if never.
    [[nodiscard]] std::uint32_t acknowledged(int file) const { return files_[file].generation; }
    [[nodiscard]] std::int64_t acknowledged_blocks(int file) const { return files_[file].blocks; }
    // Whether a run was begun after the file's last acknowledgment.
    [[nodiscard]] bool in_flight(int file) const { return files_[file].runs_before < runs_.size(); }
    // The generation the file is held against first.
    [[nodiscard]] std::uint32_t expected(int file) const
    {
        return files_[file].generation != 0 ? files_[file].generation : newest();
    }
    // Whether a block of the file may hold generation g: its acknowledged
    // one, or one of a run begun since; for a file that the journal never
    // saw made nor acknowledged, also any older than the newest run's.
    [[nodiscard]] bool allowed(int file, std::uint32_t g) const;
    // Whether the file may be missing: made by a run the journal has, and
    // never acknowledged.
    [[nodiscard]] bool may_be_missing(int file) const { return files_[file].generation == 0 && made_; }
    // The other generations a block of file may hold, besides expected(),
    // most at once: the runs begun since its acknowledgment.
    template <typename F> void each_other(int file, F&& f) const
    {
        for (std::size_t r = files_[file].runs_before; r < runs_.size(); ++r)
            if (runs_[r].generation != expected(file))
                f(runs_[r].generation);
    }

    [[nodiscard]] bool torn_tail() const { return torn_tail_; }
    [[nodiscard]] long damaged() const { return damaged_; }

  private:
    struct run {
        std::uint32_t generation = 0;
    };
    struct file {
        std::uint32_t generation = 0;
        std::int64_t blocks = 0;
        std::size_t runs_before = 0; // the runs recorded before its last acknowledgment
    };
    const char* path_ = nullptr;
    std::uint64_t set_ = 0;
    bool made_ = false; // a run that made the set is recorded
    std::vector<run> runs_;
    file files_[pattern::SET_SIZE];
    bool torn_tail_ = false;
    long damaged_ = 0;
};

} // namespace audit
