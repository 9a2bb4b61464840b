// Files ahead of the one being read, asked of the kernel to be read into the
// page cache meanwhile, so that storage where each request waits (a network
// file system, a loaded array) has several files in flight while the audit
// reads one file after another, as it always did.
#pragma once

#include <sys/types.h>

namespace audit {

// When the walk comes to name `index` of a set of `count`, the files up to
// index + streams - 1 have been asked for: at the first name all of them,
// afterwards the one that comes into reach. With one stream it does
// nothing at all. A hint is only a hint: a name that is not a regular file,
// or that cannot be opened, is left to the walk to account for.
class read_ahead {
  public:
    read_ahead(const char* prefix, int count, int streams) : prefix_(prefix), count_(count), streams_(streams) {}

    void at(int index);

  private:
    void hint(const char* name);

    const char* prefix_;
    int count_;
    int streams_;
    dev_t dev_ = 0;    // the file system of the last file hinted at ...
    off_t window_ = 0; // ... and its read-ahead window, once known
};

} // namespace audit
