// readfloor: the least a sweep verifier can do with the same system calls.
// Opens each file of a set, reads it READ_SIZE bytes per read to its end and
// closes it, checking nothing.
#include "diag.hpp"
#include "pattern.hpp"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    constexpr const char* SYNOPSIS = "readfloor <prefix> <4096|8192>";
    if (argc != 3)
        usage(SYNOPSIS);
    const std::size_t size = std::strcmp(argv[2], "4096") == 0   ? 4096
                             : std::strcmp(argv[2], "8192") == 0 ? 8192
                                                                 : 0;
    if (size == 0 || !prefix_fits(argv[1]))
        usage(SYNOPSIS);
    alignas(64) static char buffer[8192];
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
    return status::OK;
}
