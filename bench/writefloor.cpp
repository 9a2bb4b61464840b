// writefloor: the least a sweep corrupter can do with the same system calls.
// For each file of a set: open, seek to the block, write one block of markers,
// close, checking nothing.
#include "diag.hpp"
#include "pattern.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3 || !prefix_fits(argv[1]))
        usage("writefloor <prefix> <block>");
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
    return status::OK;
}
