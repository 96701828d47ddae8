#pragma once

// Hexadecimal digits, as escapes in URLs, PDF names and spreadsheet XML write them, and as digests, keys and ids
// are written.

#include <cstddef>
#include <string>
#include <string_view>

namespace zenfold {

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Each byte as two lowercase hexadecimal digits, the high half first.
inline std::string hex_encode(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return hex;
}

// `text` with each `marker` followed by two hexadecimal digits replaced by the byte they give ("%41" or "#41" is
// "A"). A marker without two digits after it stays as it is.
inline std::string decode_hex_escapes(std::string_view text, char marker)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == marker && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

} // namespace zenfold
