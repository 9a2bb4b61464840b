// readfloor: the least a sweep verifier can do with the same system calls.
// Opens each file of a set, reads it SIZE bytes per read to its end and
// closes it, checking nothing: 4096 and 8192 are the verifiers' reads, and
// larger ones the audit's. It takes only the names from the kit, and none
// of its diagnostics, so that it carries no more start-up than it needs.
//
// Built as comparefloor, it also compares every word of block k with k, in
// the plainest loop the compiler makes fast for this very processor, and
// stops at the first run of blocks that differs: the least a checker can
// do, since merely touching what was read costs the kernel's copy too.
#include "pattern.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr bool COMPARE = READFLOOR_COMPARE;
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

alignas(64) std::uint32_t buffer[MAX_SIZE / sizeof(std::uint32_t)];

// The OR of word ^ k over every word of the blocks read, k counting on from
// first: zero when all of them hold their pattern.
std::uint32_t differ(std::size_t bytes, std::uint32_t first)
{
    std::uint32_t diff = 0;
    const std::uint32_t* w = buffer;
    for (std::size_t b = 0; b < bytes / pattern::BLOCK_SIZE; ++b, w += pattern::BLOCK_WORDS) {
        const std::uint32_t k = first + static_cast<std::uint32_t>(b);
        for (std::size_t i = 0; i < pattern::BLOCK_WORDS; ++i)
            diff |= w[i] ^ k;
    }
    return diff;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::size_t size = argc == 3 ? read_size(argv[2]) : 0;
    if (size == 0 || !pattern::set_names_fit(argv[1])) {
        std::fprintf(stderr, "usage: %s <prefix> <bytes per read: 4096 to 1048576, whole blocks>\n",
                     COMPARE ? "comparefloor" : "readfloor");
        return 1;
    }
    char filename[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(filename, argv[1], index);
        int fd = ::open(filename, O_RDONLY);
        if (fd < 0)
            continue;
        if constexpr (!COMPARE) {
            while (::read(fd, buffer, size) > 0) {
            }
        } else {
            ssize_t rc;
            for (std::uint32_t k = 0; (rc = ::read(fd, buffer, size)) > 0;
                 k += static_cast<std::uint32_t>(rc) / pattern::BLOCK_SIZE)
                if (differ(static_cast<std::size_t>(rc), k) != 0) {
                    std::fprintf(stderr, "comparefloor: %s: a block from block %u on differs\n", filename, k);
                    return 2;
                }
        }
        ::close(fd);
    }
    return 0;
}
