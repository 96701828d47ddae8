// Moves files with the file-system operations built with their test hooks, so that a test can have the process
// killed at a named point of a move (ZENFOLD_TEST_CRASH_AT).
//   zenfold-move-helper one <source> <folder>        one file, as the categoriser moves it
//   zenfold-move-helper batch <folder> <source>...   a batch, as move_files moves a drop

#include <iostream>
#include <string>
#include <vector>

#include "fs_utils/fs_utils.hpp"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    zenfold::fs_utils::Moves moves;
    if (args.size() == 3 && args[0] == "one") {
        const auto outcome = zenfold::fs_utils::move_into_folder(moves, args[1], args[2]);
        if (!outcome.ok()) {
            std::cerr << outcome.error->error << '\n';
            return 1;
        }
        return 0;
    }
    if (args.size() >= 3 && args[0] == "batch") {
        auto moved = zenfold::fs_utils::move_files(moves, {args.begin() + 2, args.end()}, args[1]);
        if (!moved) {
            std::cerr << moved.error() << '\n';
            return 1;
        }
        return 0;
    }
    std::cerr << "usage: zenfold-move-helper one <source> <folder> | batch <folder> <source>...\n";
    return 2;
}
