// How sweepaudit writes what it found: one line per finding on standard
// output, as text for people or as JSON Lines for programs, and a summary
// line last.
#pragma once

#include "classify.hpp"
#include "member.hpp"
#include "progress.hpp"
#include "walk.hpp"

#include <cstdint>

namespace audit {

// What the audit went through, for the summary.
struct totals {
    int names = 0;
    int files = 0;               // opened and read
    std::int64_t blocks = 0;     // read whole
    std::int64_t bad_blocks = 0; // read whole, not their pattern
    std::int64_t unreadable_blocks = 0;
    std::int64_t findings = 0;
};

class report {
  public:
    report(bool json, pattern::progress& shown) : json_(json), shown_(shown) {}

    // A run of count bad blocks from first; what is summed over the run
    // (words, bits, sectors) is summed in what, and holds is that of the
    // first block.
    void bad(int index, const char* name, std::int64_t first, std::int64_t count, const diagnosis& what);
    void unreadable(int index, const char* name, std::int64_t first, std::int64_t count, int err);
    void missing(int index, const char* name);
    void open_error(int index, const char* name, int err);
    void special(int index, const char* name, member::kind type);
    void not_whole(int index, const char* name, std::int64_t bytes);
    void length(int index, const char* name, std::int64_t blocks, std::int64_t expected);
    void summary(const totals& t);

    set::reports& account() { return account_; }
    // The findings written so far.
    [[nodiscard]] std::int64_t findings() const { return findings_; }

  private:
    // Writes the start of a finding's line: the name, and in JSON the kind
    // and index as well.
    void begin(const char* kind, int index, const char* name);
    [[gnu::format(printf, 2, 3)]] void put(const char* format, ...);
    void end();
    // The forms of the name, made once for each index that has findings.
    void form(int index, const char* name);

    bool json_;
    pattern::progress& shown_;
    set::reports account_;
    int formed_ = -1;
    std::int64_t findings_ = 0;
};

} // namespace audit
