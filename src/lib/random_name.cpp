/*
 * Draws 16 characters from a generator kept per thread, so concurrent calls share no state.
 */
#include "lib/random_name.hpp"

#include <random>

namespace zenfold {

std::string random_suffix()
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 16; ++i) {
        // sizeof counts the closing null; less 1 it is 36, giving indexes 0 to 35.
        suffix.push_back(kAlphabet[generator() % (sizeof(kAlphabet) - 1)]);
    }
    return suffix;
}

} // namespace zenfold
