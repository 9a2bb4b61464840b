/*
 * Threads claim indexes in rising order under one mutex, run make with it released, and post each
 * outcome in a slot. The caller's wait and then taken, index by index, move the window on and let
 * further files begin. One condition variable carries every change, so each wakeup is a broadcast
 * and each waiter rechecks its own condition. start fills the shared state before it creates a
 * thread, which is why it takes no lock.
 */
#include "makers.hpp"

#include "unfinished.hpp"

#include <pthread.h>

namespace makers {
namespace {

constexpr int SLOTS = unfinished::MAX_FILES;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t moved = PTHREAD_COND_INITIALIZER;

make_file make = nullptr;
int window = 1, count = 0;
int next = 0;         // the next index to begin
int taken_before = 0; // every index below it is named
int busy = 0;         // threads making a file
bool stopped = false;
int first_failed = 1 << 30;

enum class outcome { none, made, failed };
struct slot_state {
    int index = -1;
    outcome result = outcome::none;
} slots[SLOTS];

// The threads run as long as the process does: sweepfill ends with its run.
void* make_files(void*)
{
    ::pthread_mutex_lock(&lock);
    for (;;) {
        // Keeps two unfinished files out of one slot: with window 4 and taken_before 3, indexes 3
        // to 6 may begin, and 7, which shares slot 3, waits for taken(3).
        while (!stopped && !(next < count && next < taken_before + window))
            ::pthread_cond_wait(&moved, &lock);
        if (stopped)
            break;
        const int index = next++;
        slot_state& s = slots[index % window];
        s = {index, outcome::none};
        ++busy;
        ::pthread_mutex_unlock(&lock);

        const bool made = make(index, index % window);

        ::pthread_mutex_lock(&lock);
        s.result = made ? outcome::made : outcome::failed;
        // Files end out of order: if 5 fails and then 3, this falls to 3 and going_on refuses 4 as
        // well.
        if (!made && index < first_failed)
            first_failed = index;
        --busy;
        ::pthread_cond_broadcast(&moved);
    }
    ::pthread_mutex_unlock(&lock);
    return nullptr;
}

} // namespace

int start(int threads, int files_at_once, int first, int files, make_file how)
{
    make = how;
    window = files_at_once < SLOTS ? files_at_once : SLOTS;
    next = taken_before = first;
    count = files;
    unfinished::signals_held held; // inherited by every thread made here
    int started = 0;
    for (; started < threads && started < SLOTS; ++started) {
        pthread_t t;
        if (::pthread_create(&t, nullptr, make_files, nullptr) != 0)
            break;
        ::pthread_detach(t);
    }
    return started;
}

bool wait(int index)
{
    ::pthread_mutex_lock(&lock);
    const slot_state& s = slots[index % window];
    // Until a thread claims index, the slot may still hold the outcome of the file one window
    // earlier.
    while (s.index != index || s.result == outcome::none)
        ::pthread_cond_wait(&moved, &lock);
    const bool made = s.result == outcome::made;
    ::pthread_mutex_unlock(&lock);
    return made;
}

void taken(int index)
{
    ::pthread_mutex_lock(&lock);
    taken_before = index + 1;
    ::pthread_cond_broadcast(&moved);
    ::pthread_mutex_unlock(&lock);
}

bool going_on(int index)
{
    if (make == nullptr) // no thread: one file after another
        return true;
    ::pthread_mutex_lock(&lock);
    const bool on = !stopped && index < first_failed;
    ::pthread_mutex_unlock(&lock);
    return on;
}

int stop()
{
    ::pthread_mutex_lock(&lock);
    stopped = true;
    ::pthread_cond_broadcast(&moved);
    // With stopped set no thread claims another index, so next is final while the busy ones
    // finish.
    while (busy > 0)
        ::pthread_cond_wait(&moved, &lock);
    const int begun = next;
    ::pthread_mutex_unlock(&lock);
    return begun;
}

} // namespace makers
