// How sweepaudit writes what it found: one line per finding on standard
// output, as text for people or as JSON Lines for programs, and a summary
// line last.
#pragma once

#include "classify.hpp"
#include "member.hpp"
#include "progress.hpp"
#include "stamp_classify.hpp"
#include "walk.hpp"
#include "ledger.hpp"

#include <string>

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
    // Held against a journal.
    int acknowledged = 0;           // files acknowledged at some generation
    int unacknowledged = 0;         // files never acknowledged
    int missing_unacknowledged = 0; // of those, missing, as they may be
    int lost_files = 0;             // acknowledged files with a write lost
    std::int64_t lost_blocks = 0;   // their blocks not at the generation acknowledged
    std::int64_t in_flight = 0;     // blocks of a rewrite not acknowledged, of the new generation or torn between
    int temporary = 0;              // temporary files of a sweepfill that did not finish
};

// Where a run of bad blocks is wrong, block by block: each flipped word of
// a bitflips run (at is the word, found what it holds), each wrong sector of
// a torn one (at is the sector). A run lists at most LISTED of them and
// counts the rest, so that its line stays one line of bounded length.
inline constexpr int LISTED = 64;

// A progress line is written after each so many names: ten lines for a set
// of 1000, which a log of damage does not notice.
inline constexpr int PROGRESS_NAMES = 100;

struct place {
    std::int64_t block = 0;
    std::uint32_t at = 0;
    pattern::word found = 0;
    pattern::word expected = 0; // a flipped word's own value
    stamp::origin from;         // a stamped set's torn sector: what it holds
};

struct bad_run {
    std::int64_t first = 0;
    std::int64_t count = 0;
    diagnosis what; // summed over the run; holds and first_wrong those of its first block
    place listed[LISTED];
    int listed_count = 0;
    std::int64_t unlisted = 0;

    void list(std::int64_t block, std::uint32_t at, pattern::word found, pattern::word expected,
              const stamp::origin& from = {})
    {
        if (listed_count == LISTED)
            ++unlisted;
        else
            listed[listed_count++] = {block, at, found, expected, from};
    }
};

class report {
  public:
    report(bool json, pattern::progress& shown) : json_(json), shown_(shown) {}

    // A run of bad blocks; in a file acknowledged at generation acknowledged
    // (0: none), an acknowledged write lost.
    void bad(int index, const char* name, const bad_run& run, std::uint32_t acknowledged = 0);
    void lost_missing(int index, const char* name, std::uint32_t acknowledged);
    // A temporary file of sweepfill: named, not a finding.
    void temporary(const char* name);
    void unreadable(int index, const char* name, std::int64_t first, std::int64_t count, int err);
    // A read of count blocks from first failed with err, and every block of
    // it was read on a second try.
    void intermittent(int index, const char* name, std::int64_t first, std::int64_t count, int err);
    void missing(int index, const char* name);
    void open_error(int index, const char* name, int err);
    void special(int index, const char* name, member::kind type);
    // The reads found the end of the file at byte reached, before the size
    // it had when it was opened.
    void ended_early(int index, const char* name, std::int64_t reached, std::int64_t at_open);
    // The file was of another size once read than when opened.
    void size_changed(int index, const char* name, std::int64_t at_open, std::int64_t now);
    void not_whole(int index, const char* name, std::int64_t bytes);
    void length(int index, const char* name, std::int64_t blocks, std::int64_t expected);
    // A stamped set's summary also names the set and the generation held
    // against, and where that came from.
    void summary(const totals& t, const stamped_set& stamps, const ledger& acks);
    // In JSON, that the audit went through names 0 to names - 1 and wrote
    // all it found in them, but the lengths told at the end: for a reader
    // of a log whose audit never finished, how far it got.
    void progress(int names);

    set::reports& account() { return account_; }
    // The findings written so far.
    [[nodiscard]] std::int64_t findings() const { return findings_; }

  private:
    // Writes the start of a finding's line: the name, and in JSON the kind
    // and index as well.
    void begin(const char* kind, int index, const char* name);
    [[gnu::format(printf, 2, 3)]] void put(const char* format, ...);
    void end();
    // A finding of two sizes: in JSON bytes and at_open, in text the two
    // numbers in the order text gives them.
    void sizes(const char* kind, int index, const char* name, std::int64_t bytes, std::int64_t at_open,
               const char* text, std::int64_t first, std::int64_t second);
    // A run of blocks with an errno: in JSON block, count and errno, in text
    // the run between the words before and after.
    void errno_run(const char* kind, int index, const char* name, std::int64_t first, std::int64_t count,
                   int err, const char* before, const char* after);
    // The forms of the name, made once for each index that has findings.
    void form(int index, const char* name);
    // What a stamped block or sector holds: in text "file F block K" (with
    // the set first when it is another's, the sector when sector is true),
    // in JSON an object.
    void origin(const stamp::origin& o, std::uint64_t own_set, bool sector, std::int64_t count = 1);
    void stamped(const bad_run& run);

    bool json_;
    pattern::progress& shown_;
    set::reports account_;
    std::string temporary_json_; // the names, for the summary
    int formed_ = -1;
    std::int64_t findings_ = 0;
};

} // namespace audit
