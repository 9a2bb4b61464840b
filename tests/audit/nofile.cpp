// Preloaded into a program of the kit by the tests, this lowers its limit of
// open descriptors to SWEEPKIT_NOFILE once the dynamic loader, which needs
// descriptors of its own, is done; the program then meets a real EMFILE on
// its first open.
#include <cstdlib>
#include <sys/resource.h>

namespace {

[[gnu::constructor]] void lower_the_limit()
{
    const char* text = std::getenv("SWEEPKIT_NOFILE");
    if (text == nullptr)
        return;
    const rlim_t n = std::strtoul(text, nullptr, 10);
    const rlimit limit{n, n};
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace
