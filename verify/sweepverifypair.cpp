// sweepverifypair: checks every block of a file set against its pattern, two
// blocks per read, one report per pair.
#include "program.hpp"
#include "sweep.hpp"

int main(int argc, char* argv[])
{
    start_program();
    if (argc != 2)
        usage(verify::SYNOPSIS);
    return verify::sweep<2>(argv[1]);
}
