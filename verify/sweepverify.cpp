// sweepverify: checks every block of a file set against its pattern, one
// block per read.
#include "diag.hpp"
#include "sweep.hpp"

int main(int argc, char* argv[])
{
    if (argc != 2)
        usage(verify::SYNOPSIS);
    return verify::sweep<1>(argv[1]);
}
