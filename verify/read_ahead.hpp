// Files ahead of the one being read, read into the page cache meanwhile, so
// that storage where each request waits (a network file system, a loaded
// array) has several files in flight while the audit reads, checks and
// tells one file after another, as it always did.
#pragma once

#include <pthread.h>

namespace audit {

// The most files in flight: the one being audited and those read ahead.
inline constexpr int MAX_STREAMS = 64;

// When the walk comes to name `index` of a set of `count`, readers of their
// own (POSIX threads) are reading the files up to index + streams - 1, each
// into a buffer of its own that nothing looks at: what counts is the page
// cache they fill. With one stream there is no reader, no buffer and no
// lock: the audit is what it always was. A read ahead is only a hint: a
// name that is not a regular file, or that cannot be opened or read, is
// left to the walk to account for.
class read_ahead {
  public:
    read_ahead(const char* prefix, int count, int streams);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    void at(int index);

  private:
    static void* reader(void* self);
    // The next index to read ahead, or -1 once the audit is over.
    int next_index();
    // Whether the file of index is still ahead of the walk: once the walk is
    // there, a reader's pages would only meet the audit's own reads (a
    // re-read without readahead among them) and keep it waiting at the end.
    bool ahead_of_walk(int index);

    const char* prefix_;
    int count_;
    int streams_;
    int started_ = 0; // readers running
    pthread_t readers_[MAX_STREAMS - 1] = {};
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t moved_ = PTHREAD_COND_INITIALIZER;
    int reached_ = 0; // the index the walk is at
    int next_ = 1;    // the next index a reader takes
    int taken_ = 0;   // buffers handed to readers
    bool done_ = false;
};

} // namespace audit
