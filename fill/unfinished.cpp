#include "unfinished.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// The temporary names of the files being written, each empty when its slot
// has none. Only ever changed with the caught signals blocked, so that the
// handler never sees half a name, nor one whose file is not this run's.
char being_written[MAX_FILES][NAME_SIZE];

void remove_and_die(int sig)
{
    // Only async-signal-safe calls from here on.
    for (const char* name : being_written)
        if (name[0] != '\0')
            ::unlink(name);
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

// The name is the handler's only while the file it names is this run's.
int create(const char* temp, int slot)
{
    const std::size_t size = std::strlen(temp) + 1;
    if (size > NAME_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    signals_held held;
    std::memcpy(being_written[slot], temp, size);
    int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        being_written[slot][0] = '\0';
        errno = err;
    }
    return fd;
}

void remove(int slot)
{
    signals_held held;
    ::unlink(being_written[slot]);
    being_written[slot][0] = '\0';
}

void named(int slot)
{
    being_written[slot][0] = '\0';
}

} // namespace unfinished
