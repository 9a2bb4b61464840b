// readfloor: the least a sweep verifier can do with the same system calls.
// Opens each file of a set, reads it 4096 or 8192 bytes per read to its end
// and closes it, checking nothing. It takes only the names from the kit, and
// none of its diagnostics, so that it carries no more start-up than it needs.
#include "pattern.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    const std::size_t size = argc != 3                           ? 0
                             : std::strcmp(argv[2], "4096") == 0 ? 4096
                             : std::strcmp(argv[2], "8192") == 0 ? 8192
                                                                 : 0;
    if (size == 0 || !pattern::set_names_fit(argv[1])) {
        std::fputs("usage: readfloor <prefix> <4096|8192>\n", stderr);
        return 1;
    }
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
    return 0;
}
