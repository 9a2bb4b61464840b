// sweepdamage: overwrites the same block with the marker in every file of a
// set, stopping at the first file where a step falls short.
#include "damage.hpp"
#include "program.hpp"
#include "pattern.hpp"

int main(int argc, char* argv[])
{
    start_program();
    if (argc != 3)
        usage(damage::SYNOPSIS);
    const char* prefix = argv[1];
    std::int32_t block = damage::block_argument(argv[2]);
    if (!prefix_fits(prefix))
        return status::USAGE;
    report_file_size_limit();
    char filename[pattern::NAME_SIZE];
    for (int index = 0; index < pattern::SET_SIZE; ++index) {
        (void)pattern::form_name(filename, prefix, index);
        if (!damage::damage_block(filename, block))
            return status::STOPPED;
    }
    return status::OK;
}
