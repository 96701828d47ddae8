#pragma once

#include <algorithm>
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
    // A to Z only, whatever the locale: in a Latin-1 locale std::tolower would change bytes of UTF-8 text.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The text without the ASCII white space of protocol lines (space, tab, CR, LF) at either end.
inline std::string_view ascii_trim(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace zenfold
