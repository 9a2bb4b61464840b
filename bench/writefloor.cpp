// writefloor: the least a sweep corrupter can do with the same system calls.
// For each file of a set: open, seek to the block, write one block of markers,
// close, checking nothing. It takes only the names and the marker from the
// kit, and none of its diagnostics, so that it carries no more start-up than
// it needs.
#include "pattern.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3 || !pattern::set_names_fit(argv[1])) {
        std::fputs("usage: writefloor <prefix> <block>\n", stderr);
        return 1;
    }
    const off_t offset = std::strtol(argv[2], nullptr, 10) * static_cast<off_t>(pattern::BLOCK_SIZE);
    alignas(64) static pattern::word buffer[pattern::BLOCK_WORDS];
    pattern::corrupt(buffer);
    char filename[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(filename, argv[1], index);
        int fd = ::open(filename, O_WRONLY);
        if (fd < 0)
            continue;
        (void)::lseek(fd, offset, SEEK_SET);
        (void)!::write(fd, buffer, pattern::BLOCK_SIZE);
        ::close(fd);
    }
    return 0;
}
