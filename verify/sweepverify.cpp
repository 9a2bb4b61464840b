// sweepverify: checks every block of a file set against its pattern, one
// block per read.
#include "program.hpp"
#include "sweep.hpp"

int main(int argc, char* argv[])
{
    start_program();
    if (argc != 2)
        usage(verify::SYNOPSIS);
    return verify::sweep<1>(argv[1]);
}
