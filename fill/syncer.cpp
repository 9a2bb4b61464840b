#include "syncer.hpp"

#include "unfinished.hpp"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace syncer {
namespace {

constexpr int SLOTS = unfinished::MAX_FILES;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t moved = PTHREAD_COND_INITIALIZER;

// The slots handed over and not yet taken, in the order they came.
int queue[SLOTS];
int first = 0, queued = 0;

struct slot_state {
    int fd = -1;
    bool done = true;
    int err = 0;
} slots[SLOTS];

// The threads run as long as the process does: sweepfill ends with its run.
void* synchronise(void*)
{
    for (;;) {
        ::pthread_mutex_lock(&lock);
        while (queued == 0)
            ::pthread_cond_wait(&moved, &lock);
        const int slot = queue[first];
        first = (first + 1) % SLOTS;
        --queued;
        const int fd = slots[slot].fd;
        ::pthread_mutex_unlock(&lock);

        const int err = ::fsync(fd) == 0 ? 0 : errno;

        ::pthread_mutex_lock(&lock);
        slots[slot].err = err;
        slots[slot].done = true;
        ::pthread_cond_broadcast(&moved);
        ::pthread_mutex_unlock(&lock);
    }
    return nullptr;
}

} // namespace

int start(int threads)
{
    unfinished::signals_held held; // inherited by every thread made here
    int started = 0;
    for (; started < threads && started < SLOTS; ++started) {
        pthread_t t;
        if (::pthread_create(&t, nullptr, synchronise, nullptr) != 0)
            break;
        ::pthread_detach(t);
    }
    return started;
}

void submit(int slot, int fd)
{
    ::pthread_mutex_lock(&lock);
    slots[slot] = {fd, false, 0};
    queue[(first + queued) % SLOTS] = slot;
    ++queued;
    ::pthread_cond_broadcast(&moved);
    ::pthread_mutex_unlock(&lock);
}

int wait(int slot)
{
    ::pthread_mutex_lock(&lock);
    while (!slots[slot].done)
        ::pthread_cond_wait(&moved, &lock);
    const int err = slots[slot].err;
    ::pthread_mutex_unlock(&lock);
    return err;
}

} // namespace syncer
