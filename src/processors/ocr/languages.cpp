// The language data installed for text recognition, and the default choice. Needs no engine: the app lists the
// languages for the settings page, and the reader process checks the chosen ones.

#include "processors/processors.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace zenfold::processors::ocr {

namespace {

struct Language
{
    std::string_view code; // Tesseract's
    std::string_view iso;  // ISO 639-1, as locales name it; empty when none
    std::string_view name;
};

// The languages Debian packs (tesseract-ocr-*) that people write letters in; others show their code.
constexpr Language kLanguages[] = {
    {"afr", "af", "Afrikaans"},
    {"ara", "ar", "Arabic"},
    {"bel", "be", "Belarusian"},
    {"ben", "bn", "Bengali"},
    {"bul", "bg", "Bulgarian"},
    {"cat", "ca", "Catalan"},
    {"ces", "cs", "Czech"},
    {"chi_sim", "zh", "Chinese (Simplified)"},
    {"chi_tra", "", "Chinese (Traditional)"},
    {"dan", "da", "Danish"},
    {"deu", "de", "German"},
    {"ell", "el", "Greek"},
    {"eng", "en", "English"},
    {"est", "et", "Estonian"},
    {"eus", "eu", "Basque"},
    {"fas", "fa", "Persian"},
    {"fin", "fi", "Finnish"},
    {"fra", "fr", "French"},
    {"gle", "ga", "Irish"},
    {"glg", "gl", "Galician"},
    {"heb", "he", "Hebrew"},
    {"hin", "hi", "Hindi"},
    {"hrv", "hr", "Croatian"},
    {"hun", "hu", "Hungarian"},
    {"ind", "id", "Indonesian"},
    {"isl", "is", "Icelandic"},
    {"ita", "it", "Italian"},
    {"jpn", "ja", "Japanese"},
    {"kor", "ko", "Korean"},
    {"lav", "lv", "Latvian"},
    {"lit", "lt", "Lithuanian"},
    {"nld", "nl", "Dutch"},
    {"nor", "nb", "Norwegian"},
    {"pol", "pl", "Polish"},
    {"por", "pt", "Portuguese"},
    {"ron", "ro", "Romanian"},
    {"rus", "ru", "Russian"},
    {"slk", "sk", "Slovak"},
    {"slv", "sl", "Slovenian"},
    {"spa", "es", "Spanish"},
    {"srp", "sr", "Serbian"},
    {"swe", "sv", "Swedish"},
    {"tha", "th", "Thai"},
    {"tur", "tr", "Turkish"},
    {"ukr", "uk", "Ukrainian"},
    {"vie", "vi", "Vietnamese"},
};

std::string locale_of_process()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

} // namespace

bool is_image_extension(std::string_view extension)
{
    for (std::string_view kind : {"jpg", "jpeg", "png", "tif", "tiff", "bmp", "gif", "webp", "heic", "heif"}) {
        if (extension == kind) {
            return true;
        }
    }
    return false;
}

std::filesystem::path language_folder()
{
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
        return prefix;
    }
    return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<std::string> installed_languages()
{
    std::vector<std::string> codes;
    std::error_code error;
    for (std::filesystem::directory_iterator it(language_folder(), error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".traineddata") {
            continue;
        }
        std::string code = path.stem().string();
        const bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (plain && code != "osd" && code != "equ") {
            codes.push_back(std::move(code));
        }
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

std::string language_name(std::string_view code)
{
    for (const Language& language : kLanguages) {
        if (language.code == code) {
            return std::string(language.name);
        }
    }
    return std::string(code);
}

std::vector<std::string> default_languages(std::string_view locale)
{
    const std::string own = locale.empty() ? locale_of_process() : std::string(locale);
    // "de_DE.UTF-8", "de.UTF-8@euro", "de": the language is what comes before the first of "_.@".
    const std::string iso = own.substr(0, own.find_first_of("_.@"));
    const std::vector<std::string> installed = installed_languages();
    const auto has = [&](std::string_view code) {
        return std::find(installed.begin(), installed.end(), code) != installed.end();
    };
    // The locale's language first: Tesseract takes the first language as the page's main one, and with English
    // first a Chinese page's words came out as Latin letters ("发票" read as "RR").
    std::vector<std::string> chosen;
    for (const Language& language : kLanguages) {
        if (!iso.empty() && language.iso == iso && language.code != "eng" && has(language.code)) {
            chosen.emplace_back(language.code);
        }
    }
    if (has("eng")) {
        chosen.emplace_back("eng");
    }
    return chosen;
}

} // namespace zenfold::processors::ocr
