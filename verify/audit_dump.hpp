// --dump DIR: the bytes of each bad block as the audit read them, one file
// per block, for a closer look than a line of the report can give.
#pragma once

#include "pattern.hpp"
#include "progress.hpp"

#include <cstdint>

namespace audit {

// A run that finds a bad block in every block of every file must not fill
// the disk it writes to: this many blocks are dumped at most (4 MiB).
inline constexpr int MAX_DUMPS = 1000;

class dumps {
  public:
    explicit dumps(pattern::progress& shown) : shown_(shown) {}
    ~dumps();
    dumps(const dumps&) = delete;
    dumps& operator=(const dumps&) = delete;

    // Dumps into the existing directory dir from now on. False, told, when
    // it cannot be opened.
    [[nodiscard]] bool open(const char* dir);

    // Writes block k of file index, as read, to DIR/INDEX-K.block, created
    // anew: a file already there is never replaced. A block that could not
    // be written is told, and so is reaching MAX_DUMPS, once.
    void dump(int index, std::int64_t k, const pattern::word* words);

    // Whether some block could not be written.
    [[nodiscard]] bool lost() const { return lost_; }

  private:
    // Tells that a block could not be dumped; after any failure but a name
    // already taken, dumping stops.
    void failed(int err, const char* name, const char* what);

    pattern::progress& shown_;
    const char* dir_ = nullptr;
    int fd_ = -1;
    int made_ = 0; // dumps tried
    bool lost_ = false;
};

} // namespace audit
