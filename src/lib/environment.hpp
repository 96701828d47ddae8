#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace zenfold {

// A path from the environment; unset and empty are the same: no path.
inline std::filesystem::path env_path(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    return value;
}

// ASCII lower-casing, for protocol words (URL schemes, extensions of the app's own assets) that are ASCII by
// definition; names users write go through lower_case in lib/text.hpp.
inline std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace zenfold
