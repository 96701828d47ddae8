// zenfold-reader: reads the content of untrusted documents for zenfold and zenfold-cli, which start it beside
// themselves; it is not run by hand.

#include "file_processor/reader.hpp"

int main(int argc, char** argv)
{
    return zenfold::file_processor::detail::run_reader(argc, argv);
}
