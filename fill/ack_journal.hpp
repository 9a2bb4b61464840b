#pragma once
// sweepfill's side of the acknowledgment journal (journal.hpp): each record
// appended and on stable storage before the run goes on; and the temporary
// files that earlier runs cut off left beside the set, taken away.
#include "journal.hpp"

namespace fill {

class ack_journal {
  public:
    // Opens the journal at path for appending, made with its header when
    // there is none. A torn last line, which acknowledged nothing, is cut
    // away and told. false, told, when it cannot be used.
    [[nodiscard]] bool open(const char* path);
    [[nodiscard]] bool on() const { return fd_ >= 0; }
    // Appends r and waits for it to be on stable storage; false, told.
    [[nodiscard]] bool append(const journal::record& r);

  private:
    int fd_ = -1;
    const char* path_ = "";
};

// Removes the temporary files of the set at prefix that no live process
// here is writing, each told; false when one could not be removed.
[[nodiscard]] bool remove_leftovers(const char* prefix);

} // namespace fill
