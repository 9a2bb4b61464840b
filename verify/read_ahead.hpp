// Files ahead of the one being read, opened and read into the page cache
// meanwhile, so that storage where each request waits (a network file
// system, a loaded array) has several files in flight while the audit
// reads, checks and tells one file after another, as it always did.
#pragma once

#include "member.hpp"

#include <cstdint>
#include <pthread.h>

namespace audit {

// The most files in flight: the one being audited and those read ahead.
inline constexpr int MAX_STREAMS = 64;

// When the walk comes to name `index` of a set of `count`, readers of their
// own (POSIX threads) are opening and reading the files up to
// index + streams - 1, each into a buffer of its own that nothing looks at:
// what counts is the page cache they fill. The descriptor a reader opened
// is the one the walk is handed for that name, so that each name is opened
// once, as with one stream: on a file system where an open waits for a
// server (CephFS's metadata server, an NFS server), a second open would
// cost the audit one wait a file again. With one stream there is no
// reader, no buffer and no lock: the audit is what it always was. A name
// that is not a regular file, or whose open failed for want of
// descriptors, is left to the walk to open.
// A read a reader ahead made that failed, or ended before the file's size
// at its open: the storage failed a read of that range, however the
// audit's own read of it goes, and the audit must tell it as one stream
// tells its own.
struct failed_read {
    std::int64_t at = -1; // the offset of the read, -1 for none
    int err = 0;          // its errno, 0 where it ended early
};

// The readers start once the walk is past its first name and the set's
// format is known: a stamped set's first blocks are read (and a read of
// one that fails once is met) before any reader reads ahead, as with one
// stream. The caller gives streams within the open files allowed
// (streams_within_open_files).
class read_ahead {
  public:
    read_ahead(const char* prefix, int count, int streams);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // The walk is at index: the name, opened as member::open opens it for
    // reading, by the reader that read it ahead or here. The reader is
    // done with the descriptor once it is handed over. The readers start
    // here, at the first index past 0 at which may_start holds.
    [[nodiscard]] member::opened open(int index, const char* name, bool may_start);

    // The read of the file last handed over that failed ahead, if any.
    [[nodiscard]] const failed_read& failed_ahead() const { return handed_failure_; }

  private:
    // A name a reader took: its open, once the reader is done with it.
    struct ahead_file {
        int index = -1; // the name's index, -1 when the slot is free
        bool ready = false;
        bool opened_here = false; // false: the walk opens it itself
        member::opened file;
        failed_read failure;
    };

    static void* reader(void* self);
    // The next index to read ahead, its slot taken, or -1 once the audit
    // is over.
    int next_index();
    void publish(int index, bool opened_here, const member::opened& file, const failed_read& failure);
    void start();
    // Whether the file of index is still ahead of the walk: once the walk is
    // there, it waits for the descriptor, and the reader's pages would only
    // meet the audit's own reads (a re-read without readahead among them).
    bool ahead_of_walk(int index);

    const char* prefix_;
    int count_;
    int streams_;
    int started_ = 0; // readers running
    pthread_t readers_[MAX_STREAMS - 1] = {};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t moved_ = PTHREAD_COND_INITIALIZER;
    // The names in flight lie in [reached_, reached_ + streams_), so each
    // has the slot of its index modulo streams_ to itself.
    ahead_file slots_[MAX_STREAMS];
    int reached_ = 0; // the index the walk is at
    int next_ = 1;    // the next index a reader takes
    int taken_ = 0;   // buffers handed to readers
    bool done_ = false;
    bool asked_to_start_ = false;
    failed_read handed_failure_; // the walk's alone
};

} // namespace audit
