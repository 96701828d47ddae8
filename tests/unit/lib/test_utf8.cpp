/*
 * Checks UTF-8 decoding, validation, encoding, counting and cutting against tables of literal
 * bytes. The decode table puts each input through both valid_utf8 and decode_all, so the two must
 * agree on what is malformed. The encode table and the loop over all scalar values tie append_utf8
 * to next_code_point. The last test uses one string of mixed widths for character counts,
 * character offsets and byte-limited prefixes.
 */
#include "lib/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zenfold::utf8::append_utf8;
using zenfold::utf8::byte_prefix;
using zenfold::utf8::char_count;
using zenfold::utf8::char_offset;
using zenfold::utf8::next_code_point;
using zenfold::utf8::valid_utf8;

// Decodes by calling next_code_point until the index it advances reaches the end. Each call has to
// move forward and stay within the text, even on malformed input.
std::vector<char32_t> decode_all(std::string_view text)
{
    std::vector<char32_t> codes;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t before = i;
        codes.push_back(next_code_point(text, i));
        EXPECT_GT(i, before);
        EXPECT_LE(i, text.size());
    }
    return codes;
}

struct DecodeCase
{
    const char* name;
    // A std::string rather than a C string, so that a case can hold a NUL byte.
    std::string bytes;
    bool valid;
    std::vector<char32_t> codes;
};

// Expected once for each malformed byte. The decoded value alone does not show an error, since the
// text may hold a real U+FFFD, which valid_utf8 must accept.
constexpr char32_t kBad = U'\uFFFD';

TEST(Utf8, DecodesAndValidatesSequences)
{
    // For example E2 82 AC carries the bits 0x2, 0x02 and 0x2C: 0x2 << 12 | 0x02 << 6 | 0x2C is
    // 0x20AC.
    const std::vector<DecodeCase> cases = {
        {"empty", "", true, {}},
        {"ascii and nul", std::string("a\0b", 3), true, {U'a', 0, U'b'}},
        {"two bytes", "\xC3\xA9", true, {0xE9}},
        {"three bytes", "\xE2\x82\xAC", true, {0x20AC}},
        {"four bytes", "\xF0\x9F\x98\x80", true, {0x1F600}},
        {"highest code point", "\xF4\x8F\xBF\xBF", true, {0x10FFFF}},
        {"replacement character itself", "\xEF\xBF\xBD", true, {kBad}},
        {"stray continuation", "a\x80z", false, {U'a', kBad, U'z'}},
        {"never-used lead bytes", "\xC0\xC1\xF5\xFF", false, {kBad, kBad, kBad, kBad}},
        {"overlong two bytes", "\xC0\xAF", false, {kBad, kBad}},
        {"overlong three bytes", "\xE0\x80\xAF", false, {kBad, kBad, kBad}},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false, {kBad, kBad, kBad, kBad}},
        {"high surrogate", "\xED\xA0\x80", false, {kBad, kBad, kBad}},
        {"low surrogate", "\xED\xBF\xBF", false, {kBad, kBad, kBad}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, {kBad, kBad, kBad, kBad}},
        {"lead then ascii", "\xE2(x", false, {kBad, U'(', U'x'}},
        // The cut sequence gives one U+FFFD per byte and the next whole one still decodes.
        {"cut short then whole", "\xE2\x82\xC3\xA9", false, {kBad, kBad, 0xE9}},
        {"truncated two at end", "a\xC3", false, {U'a', kBad}},
        {"truncated three at end", "a\xE2\x82", false, {U'a', kBad, kBad}},
        {"truncated four at end", "a\xF0\x9F\x98", false, {U'a', kBad, kBad, kBad}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(decode_all(c.bytes), c.codes);
    }
}

TEST(Utf8, EncodesAtEachLengthBoundary)
{
    // The first and the last code point of each length: one byte holds 7 bits, two hold 11 (up to
    // 0x7FF), three hold 16 (up to 0xFFFF).
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        // What UTF-8 cannot carry becomes U+FFFD, so the output is always valid.
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
        {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& [code, bytes] : cases) {
        SCOPED_TRACE(static_cast<unsigned long>(code));
        // Starting with "x" shows that append_utf8 adds to the string and does not replace it.
        std::string out = "x";
        append_utf8(out, code);
        EXPECT_EQ(out, "x" + bytes);
    }
}

TEST(Utf8, EveryScalarValueRoundTrips)
{
    for (char32_t code = 0; code <= 0x10FFFF; ++code) {
        // Surrogates, D800 to DFFF, are no scalar values and would come back as U+FFFD, so the
        // loop jumps over them.
        if (code == 0xD800) {
            code = 0xE000;
        }
        std::string bytes;
        append_utf8(bytes, code);
        std::size_t i = 0;
        // ASSERT ends the test at the first mismatch; EXPECT could report more than a million.
        ASSERT_TRUE(valid_utf8(bytes)) << static_cast<unsigned long>(code);
        ASSERT_EQ(next_code_point(bytes, i), code);
        ASSERT_EQ(i, bytes.size());
    }
}

TEST(Utf8, CountsAndCutsWholeCharacters)
{
    // "aé€😀": characters of one, two, three and four bytes.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(char_count(text), 4U);
    EXPECT_EQ(char_count(""), 0U);

    struct Case
    {
        std::size_t chars;
        std::size_t offset;
    };
    // The widths 1, 2, 3 and 4 add up to the offsets 1, 3, 6 and 10; asking for 9 characters stops
    // at the end.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{3, 6}, Case{4, 10}, Case{9, 10}}) {
        SCOPED_TRACE(c.chars);
        EXPECT_EQ(char_offset(text, c.chars), c.offset);
    }

    // A byte limit inside a sequence keeps the characters before it, never half of one.
    struct Prefix
    {
        std::size_t bytes;
        std::string_view kept;
    };
    // Nine bytes end inside the last character, which starts at offset 6, so six bytes are kept.
    for (const Prefix p : {Prefix{0, ""}, Prefix{2, "a"}, Prefix{3, "a\xC3\xA9"}, Prefix{9, "a\xC3\xA9\xE2\x82\xAC"},
                           Prefix{10, text}, Prefix{50, text}}) {
        SCOPED_TRACE(p.bytes);
        EXPECT_EQ(byte_prefix(text, p.bytes), p.kept);
    }
}

} // namespace
