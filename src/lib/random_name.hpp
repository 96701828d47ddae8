#pragma once

#include <string>

namespace zenfold {

// Sixteen random lower-case letters and digits, for names of temporary files that no other writer picks.
std::string random_suffix();

} // namespace zenfold
