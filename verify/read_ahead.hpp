// Files ahead of the one being read, opened and read into the page cache
// meanwhile, so that storage where each request waits (a network file
// system, a loaded array) has several files in flight while the audit
// reads, checks and tells one file after another, as it always did.
#pragma once

#include "member.hpp"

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
class read_ahead {
  public:
    read_ahead(const char* prefix, int count, int streams);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    // The walk is at index: the name, opened as member::open opens it for
    // reading, by the reader that read it ahead or here. The reader is
    // done with the descriptor once it is handed over.
    [[nodiscard]] member::opened open(int index, const char* name);

  private:
    // A name a reader took: its open, once the reader is done with it.
    struct ahead_file {
        int index = -1; // the name's index, -1 when the slot is free
        bool ready = false;
        bool opened_here = false; // false: the walk opens it itself
        member::opened file;
    };

    static void* reader(void* self);
    // The next index to read ahead, its slot taken, or -1 once the audit
    // is over.
    int next_index();
    void publish(int index, bool opened_here, const member::opened& file);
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
};

} // namespace audit
