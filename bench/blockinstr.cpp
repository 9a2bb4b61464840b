// blockinstr: calls one clone of the block check COUNT times on a patterned
// block, for callgrind to count the instructions one check takes; or names
// the clone the loader picks on this processor.
#include "clones.hpp"
#include "program.hpp"
#include "pattern.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "picked") == 0) {
        std::puts(clones::dispatched_name());
        return status::OK;
    }
    if (argc != 3)
        usage("blockinstr <dispatched|default|avx2|avx512f> <count> | blockinstr picked");
    clones::clone c = clones::by_name(argv[1]);
    long count = std::strtol(argv[2], nullptr, 10);
    if (c.function == nullptr) {
        diag(0, "no %s clone on this build or processor", argv[1]);
        return status::STOPPED;
    }
    alignas(64) static pattern::word buffer[pattern::BLOCK_WORDS];
    pattern::fill(buffer, 5);
    long failed = 0;
    for (long i = 0; i < count; ++i)
        failed += !c.function(pattern::const_block(buffer, pattern::BLOCK_WORDS), pattern::block_value(5));
    if (failed != 0) {
        diag(0, "the %s clone fails %ld patterned blocks", c.name, failed);
        return status::STOPPED;
    }
    return status::OK;
}
