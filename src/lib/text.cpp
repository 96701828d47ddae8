/*
 * Lower-cases and composes UTF-8 text by way of ICU strings, and splits text into words. words_of
 * gathers letters code point by code point and ends a word at a non-letter or at a capital after a
 * small letter. Finished words pass through lower_case, after the split, which needs the original
 * capitals.
 */
#include "lib/text.hpp"

#include "lib/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace zenfold {

std::string lower_case(std::string_view text)
{
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same for every user; under Turkish rules "I" would
    // become a dotless "ı".
    unicode.toLower(icu::Locale::getRoot());
    std::string lower;
    unicode.toUTF8String(lower);
    return lower;
}

std::string nfc(std::string_view text)
{
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    std::string out;
    // Without a normalizer the text comes back uncomposed rather than as an error.
    if (U_FAILURE(status)) {
        unicode.toUTF8String(out);
        return out;
    }
    const icu::UnicodeString normal = normalizer->normalize(unicode, status);
    (U_SUCCESS(status) ? normal : unicode).toUTF8String(out);
    return out;
}

std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    bool after_small = false;
    auto end_word = [&] {
        if (!word.empty()) {
            words.push_back(lower_case(word));
            word.clear();
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        // This call must move i forward, as the loop header has no step.
        const char32_t code = utf8::next_code_point(text, i);
        const auto c = static_cast<UChar32>(code);
        // U+FFFD stands for bytes that are not UTF-8: a separator, never a letter.
        if (code == U'\uFFFD' || !u_isalpha(c)) {
            end_word();
            after_small = false;
            continue;
        }
        // In "AcmeInvoice" the "I" follows a small "e" and starts a new word; "PDFFile" stays
        // whole, as its second "F" follows a capital.
        if (after_small && u_isupper(c)) {
            end_word();
        }
        utf8::append_utf8(word, code);
        after_small = u_islower(c);
    }
    // Text that ends in a letter still has its last word pending.
    end_word();
    return words;
}

} // namespace zenfold
