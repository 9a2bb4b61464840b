// Preloaded into a program of the kit by the tests, this leaves it only
// SWEEPKIT_FREE_FDS descriptors more than it has open once the dynamic
// loader, which needs descriptors of its own, is done: with 0 the program
// meets a real EMFILE on its first open. The limit counts from the lowest
// free descriptor, as open(2) does, whatever the run inherited above it.
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void lower_the_limit()
{
    const char* text = std::getenv("SWEEPKIT_FREE_FDS");
    if (text == nullptr)
        return;
    const int lowest_free = ::fcntl(STDIN_FILENO, F_DUPFD, 0);
    if (lowest_free < 0)
        return;
    ::close(lowest_free);
    const rlim_t n = static_cast<rlim_t>(lowest_free) + std::strtoul(text, nullptr, 10);
    const rlimit limit{n, n};
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace
