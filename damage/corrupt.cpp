// corrupt: overwrites one block of one file with the marker.
#include "damage.hpp"
#include "program.hpp"

int main(int argc, char* argv[])
{
    start_program();
    if (argc != 3)
        usage(damage::SYNOPSIS);
    std::int32_t block = damage::block_argument(argv[2]);
    report_file_size_limit();
    return damage::damage_block(argv[1], block) ? status::OK : status::STOPPED;
}
