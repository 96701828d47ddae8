#pragma once

// UTF-8 in the strict sense: overlong forms, surrogates (U+D800..U+DFFF) and values past U+10FFFF are not UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace zenfold::utf8 {

// Appends a code point as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code);

// Whether the whole text is UTF-8.
bool valid_utf8(std::string_view text);

// Decodes the code point at text[i] (i < text.size()) and moves i past it. A byte that starts no valid sequence
// (a stray continuation byte, a lead byte whose sequence is cut short or malformed) gives U+FFFD and moves i by one,
// so decoding resumes at the very next byte.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Characters of UTF-8 text, counted as the bytes that do not continue a sequence.
std::size_t char_count(std::string_view text);

// The byte offset at which character number `chars` (from 0) starts, or text.size() when the text has no more
// characters than that: text.substr(0, char_offset(text, n)) keeps the first n characters.
std::size_t char_offset(std::string_view text, std::size_t chars);

// The longest start of the text of at most `bytes` bytes that splits no sequence.
std::string_view byte_prefix(std::string_view text, std::size_t bytes);

} // namespace zenfold::utf8
