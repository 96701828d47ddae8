// Moves one file into a folder with the file-system operations built with their test hooks, so that a test can
// have the process killed at a named point of the move (ZENFOLD_TEST_CRASH_AT).
//   zenfold-move-helper <source> <folder>

#include <iostream>

#include "fs_utils/fs_utils.hpp"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: zenfold-move-helper <source> <folder>\n";
        return 2;
    }
    const auto outcome = zenfold::fs_utils::move_into_folder(argv[1], argv[2]);
    if (!outcome.ok()) {
        std::cerr << outcome.error->error << '\n';
        return 1;
    }
    return 0;
}
