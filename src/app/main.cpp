/*
 * Passes the command line to `run`, which returns only for `--help`, `--version` or an unknown
 * option.
 */
#include "app/app.hpp"

int main(int argc, char** argv)
{
    return zenfold::run(argc, argv);
}
