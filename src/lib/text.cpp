#include "lib/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zenfold {

std::string lower_case(std::string_view text)
{
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string lower;
    unicode.toUTF8String(lower);
    return lower;
}

} // namespace zenfold
