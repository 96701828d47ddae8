#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zenfold {

// A decimal unsigned number with nothing around it but an optional leading '+': "4242", "+7". Empty text, signs,
// spaces, other characters and values past the type's range give nothing.
template <typename Unsigned = std::uint64_t> std::optional<Unsigned> parse_unsigned(std::string_view text)
{
    static_assert(std::is_unsigned_v<Unsigned>);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    Unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace zenfold
