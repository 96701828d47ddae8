#include "processors/processors.hpp"

#include "lib/utf8.hpp"

namespace zenfold::processors::ocr {
namespace {

bool is_chinese_or_japanese(char32_t code)
{
    return (code >= 0x3040 && code <= 0x30FF) || // hiragana, katakana
           (code >= 0x3400 && code <= 0x4DBF) || // CJK extension A
           (code >= 0x4E00 && code <= 0x9FFF) || // CJK unified ideographs
           (code >= 0xF900 && code <= 0xFAFF) || // CJK compatibility ideographs
           (code >= 0x20000 && code <= 0x3FFFF); // CJK extensions B and on
}

char32_t wide_form(char32_t code)
{
    switch (code) {
    case U',':
    case U':':
    case U';':
    case U'!':
    case U'?':
    case U'(':
    case U')':
        // The full-width forms are the ASCII ones moved up by U+FEE0.
        return code + 0xFEE0;
    default:
        return 0;
    }
}

} // namespace

std::string with_wide_punctuation(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char32_t previous = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t code = utf8::next_code_point(text, i);
        const char32_t wide = is_chinese_or_japanese(previous) ? wide_form(code) : 0;
        if (wide != 0) {
            utf8::append_utf8(out, wide);
        } else {
            out.append(text.substr(start, i - start));
        }
        previous = code;
    }
    return out;
}

} // namespace zenfold::processors::ocr
