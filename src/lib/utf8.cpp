/*
 * Encodes, validates, decodes and cuts UTF-8 held as plain bytes. Validation and decoding share
 * one strict test of the sequence at an index, so they agree on what is malformed. Counting,
 * offsets and prefixes only ask whether a byte continues a sequence, so they accept malformed
 * input without an error, but their results match whole characters only in valid text. No state is
 * kept between calls: a caller walks a text by handing the same index back to the decoder.
 */
#include "lib/utf8.hpp"

namespace zenfold::utf8 {
namespace {

// Length of the valid sequence at text[i], or 0 when none starts there. The allowed range of the second byte
// after E0, ED, F0 and F4 is what rules out overlong forms, surrogates and values past U+10FFFF.
std::size_t sequence_length(std::string_view text, std::size_t i)
{
    // Where plain char is signed, a byte such as 0xA0 would be negative and fail the range
    // comparisons below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms: C1 BF would be U+007F.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test must come first, as it keeps byte(i + 1) from reading past the end.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace

void append_utf8(std::string& out, char32_t code)
{
    // Replaced before the length is chosen, so U+FFFD takes the three-byte branch and gives EF BF
    // BD.
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        code = 0xFFFD;
    }
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& i)
{
    const std::size_t length = sequence_length(text, i);
    if (length == 0) {
        ++i;
        return U'\uFFFD';
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    if (length == 1) {
        ++i;
        return lead;
    }
    // The shift leaves just the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
    // 82 AC starts as 2, then becomes 0x82, then 0x20AC.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    return code;
}

namespace {

bool continues_sequence(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::size_t char_count(std::string_view text)
{
    std::size_t chars = 0;
    for (char c : text) {
        chars += continues_sequence(c) ? 0 : 1;
    }
    return chars;
}

std::size_t char_offset(std::string_view text, std::size_t chars)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // `seen` advances only at bytes that start a character. In "aéb" these are 0, 1 and 3, so
        // `chars` = 2 gives 3.
        if (!continues_sequence(text[i]) && seen++ == chars) {
            return i;
        }
    }
    return text.size();
}

std::string_view byte_prefix(std::string_view text, std::size_t bytes)
{
    if (text.size() <= bytes) {
        return text;
    }
    // text[end] is the first byte left out; if it continues a sequence, the cut moves back to that
    // sequence's lead. "aé" cut at 2 gives "a".
    std::size_t end = bytes;
    while (end > 0 && continues_sequence(text[end])) {
        --end;
    }
    return text.substr(0, end);
}

} // namespace zenfold::utf8
