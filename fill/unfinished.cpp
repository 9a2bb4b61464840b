#include "unfinished.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace unfinished {
namespace {

// The kit's programs otherwise keep no signal handlers: a verifier or a
// corrupter stopped by a signal leaves nothing that passes for what it is
// not. sweepfill makes the set's names, and a dropped ssh session (SIGHUP),
// ^C or a kill would leave the file being written, whole blocks of it, to be
// passed by both verifiers as a shorter patterned file. So it is written
// under a temporary name, and these signals remove it on the way out.
constexpr int CAUGHT[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
sigset_t caught;

// The temporary names of the files being written, and what each slot's name
// is to the handler. The main thread changes them only with the caught
// signals blocked; but with --streams, threads that never run the handler
// create files while it may be running on the main thread. So a slot's
// name is written while the slot is free, a create is announced (creating)
// before the handler's stop is looked at, and the handler, once it has
// said stop, waits out every create in progress: either it sees the
// announcement, or the thread sees the stop and creates nothing. Both are
// sequentially consistent, which is what makes the one or the other true.
enum : int { FREE, CREATING, OWNED };
char being_written[MAX_FILES][NAME_SIZE];
std::atomic<int> state[MAX_FILES];
std::atomic<bool> stopping{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler reads them");

void wait_for_create(int slot)
{
    const struct timespec a_moment {0, 1'000'000};
    while (state[slot].load() == CREATING)
        ::nanosleep(&a_moment, nullptr);
}

void remove_and_die(int sig)
{
    // Only async-signal-safe calls from here on.
    stopping.store(true);
    for (int slot = 0; slot < MAX_FILES; ++slot) {
        wait_for_create(slot);
        if (state[slot].load() == OWNED)
            ::unlink(being_written[slot]);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(sig, &default_action, nullptr);
    // Blocked while this handler runs, so it stays pending until unblocked,
    // and then ends the process with the signal's usual status.
    ::raise(sig);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
}

} // namespace

bool form_name(std::span<char, NAME_SIZE> temp, const char* name, pid_t pid)
{
    int n = std::snprintf(temp.data(), temp.size(), "%s.%ld%s", name, static_cast<long>(pid), SUFFIX);
    return n > 0 && static_cast<std::size_t>(n) < temp.size();
}

// nohup and a shell's background jobs rely on an ignored signal staying
// ignored.
void catch_signals()
{
    sigemptyset(&caught);
    for (int sig : CAUGHT)
        sigaddset(&caught, sig);
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    action.sa_mask = caught;
    for (int sig : CAUGHT) {
        struct sigaction was {};
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

signals_held::signals_held()
{
    ::sigprocmask(SIG_BLOCK, &caught, &saved_);
}

signals_held::~signals_held()
{
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

// The name is the handler's only while the file it names is this run's. A
// run already being stopped by a signal creates nothing more: EINTR.
int create(const char* temp, int slot)
{
    const std::size_t size = std::strlen(temp) + 1;
    if (size > NAME_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    signals_held held;
    if (stopping.load()) {
        errno = EINTR;
        return -1;
    }
    std::memcpy(being_written[slot], temp, size);
    state[slot].store(CREATING);
    if (stopping.load()) {
        state[slot].store(FREE);
        errno = EINTR;
        return -1;
    }
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int err = errno;
    state[slot].store(fd >= 0 ? OWNED : FREE);
    errno = err;
    return fd;
}

void remove(int slot)
{
    signals_held held;
    ::unlink(being_written[slot]);
    state[slot].store(FREE);
}

void named(int slot)
{
    state[slot].store(FREE);
}

} // namespace unfinished
