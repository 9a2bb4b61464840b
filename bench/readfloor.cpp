// readfloor: the least a sweep verifier can do with the same system calls.
// Opens each file of a set, reads it SIZE bytes per read to its end and
// closes it, checking nothing: 4096 and 8192 are the verifiers' reads, and
// larger ones the audit's. It takes only the names from the kit, and none
// of its diagnostics, so that it carries no more start-up than it needs.
#include "pattern.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_SIZE = 1 << 20;

// A whole number of blocks, up to 1 MiB; 0 for anything else.
std::size_t read_size(const char* text)
{
    char* end = nullptr;
    unsigned long n = std::strtoul(text, &end, 10);
    bool fits = *text >= '0' && *text <= '9' && *end == '\0' && n > 0 && n <= MAX_SIZE &&
                n % pattern::BLOCK_SIZE == 0;
    return fits ? n : 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::size_t size = argc == 3 ? read_size(argv[2]) : 0;
    if (size == 0 || !pattern::set_names_fit(argv[1])) {
        std::fputs("usage: readfloor <prefix> <bytes per read: 4096 to 1048576, whole blocks>\n", stderr);
        return 1;
    }
    alignas(64) static char buffer[MAX_SIZE];
    char filename[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(filename, argv[1], index);
        int fd = ::open(filename, O_RDONLY);
        if (fd < 0)
            continue;
        while (::read(fd, buffer, size) > 0) {
        }
        ::close(fd);
    }
    return 0;
}
