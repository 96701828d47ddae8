/*
 * Turns a proposed name, a typed name or a date found in a text into a file name that keeps the
 * original's extension. safe_file_name repairs what it is given and falls back to the original
 * name, while typed_file_name refuses with a reason. rules_file_name asks date_in_text for the
 * earliest date, puts it before the original's stem and passes the result through safe_file_name.
 * The repairing and the refusing path share the character and extension helpers, so a change to
 * control_like or drop_extension affects both.
 */
#include <array>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "categorizer/categorizer.hpp"
#include "lib/text.hpp"
#include "lib/utf8.hpp"

namespace zenfold::categorizer {
namespace {

// NAME_MAX of Linux file systems: a longer name cannot be created at all.
constexpr std::size_t kMaxFileNameBytes = 255;

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay intact and the locale
// plays no part.
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letters beyond ASCII must match byte for byte; two empty views are equal.
bool same_ascii_case_blind(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The original's extension without its dot: what follows its last dot, unless that dot leads the name or ends it
// ("archive.tar.gz" has "gz"; ".profile" and "notes." have none).
std::string_view extension_of(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return name.substr(dot + 1);
}

// Characters a name never holds: C0 and C1 controls, DEL, the line and paragraph separators, the marks that turn
// the direction of text (they make "invoice\u202Efdp.exe" look like it ends in ".pdf"), and U+FFFD, which stands
// for bytes that were not UTF-8.
bool control_like(char32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 || code == 0x061C ||
           code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0xFFFD;
}

// Also true for an empty text.
bool only_dots_and_spaces(std::string_view text)
{
    return text.find_first_not_of(". ") == std::string_view::npos;
}

// Removes a trailing ".{extension}" (any letter case) once.
void drop_extension(std::string& stem, std::string_view extension)
{
    // The size is tested first so that the index of the dot cannot wrap below zero. For "a.PDF"
    // and "pdf" the dot is looked for at 5 - 3 - 1 = 1, and "a" is left. A stem of just ".pdf"
    // becomes empty, which the callers have to handle.
    if (!extension.empty() && stem.size() > extension.size() && stem[stem.size() - extension.size() - 1] == '.' &&
        same_ascii_case_blind(std::string_view(stem).substr(stem.size() - extension.size()), extension)) {
        stem.resize(stem.size() - extension.size() - 1);
    }
}

// Strips only the space character. A leading tab stays, so typed_file_name refuses it as a control
// character.
void trim_spaces(std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The stem of a proposed name made safe, or empty when nothing usable is left.
std::string clean_stem(std::string_view proposed, std::string_view extension)
{
    std::string text;
    // next_code_point moves i forward itself. Separators become dashes, so "a/b" gives "a-b" and
    // stays a single path component; control characters become spaces, so the words around them do
    // not run together.
    for (std::size_t i = 0; i < proposed.size();) {
        const char32_t code = utf8::next_code_point(proposed, i);
        if (code == U'/' || code == U'\\') {
            text += '-';
        } else if (control_like(code) || code == U'\t') {
            text += ' ';
        } else {
            utf8::append_utf8(text, code);
        }
    }
    // Composed before the extension is compared and the length is cut, since normalizing can
    // change both the bytes and their number.
    text = nfc(text);
    drop_extension(text, extension);
    std::string out;
    for (char c : text) {
        // One space for a run of spaces; one dot for a run of dots, so ".." never stands in a name. Without an
        // extension of its own, a name must not end up with one: its dots become spaces.
        if (c == '.' && extension.empty()) {
            c = ' ';
        }
        if ((c == ' ' || c == '.') && !out.empty() && out.back() == c) {
            continue;
        }
        out += c;
    }
    // No leading dot (hidden), dash (read as an option) or space; no trailing dot or space (a dot there would
    // meet the extension's).
    const std::size_t first = out.find_first_not_of(" .-");
    if (first == std::string::npos) {
        return {};
    }
    out.erase(0, first);
    auto trim_end = [&out] {
        const std::size_t last = out.find_last_not_of(" .");
        out.resize(last == std::string::npos ? 0 : last + 1);
    };
    trim_end();
    // The cut can fall right after a space or dot, so the end is trimmed a second time.
    out = std::string(utf8::byte_prefix(out, kMaxNameBytes));
    trim_end();
    // A stem equal to the extension is no use as a name: "pdf" for "scan.pdf" would give
    // "pdf.pdf".
    if (only_dots_and_spaces(out) || same_ascii_case_blind(out, extension)) {
        return {};
    }
    return out;
}

std::string with_extension(std::string stem, std::string_view extension)
{
    if (!extension.empty()) {
        stem += '.';
        stem += extension;
    }
    return stem;
}

// The month must be 1 to 12, as it indexes the table. 2000 counts as a leap year, 1900 does not.
int days_in_month(int year, int month)
{
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Gives YYYY-MM-DD, or nothing for a day the calendar lacks or a year outside 1900 to 2099. The
// month is tested before days_in_month is called, which depends on it.
std::optional<std::string> iso_date(int year, int month, int day)
{
    if (year < 1900 || year > 2099 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return std::nullopt;
    }
    // Two digits are enough, as the values are at most 31: 7 gives "07".
    auto two = [](int value) {
        return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
    };
    return std::to_string(year) + "-" + two(month) + "-" + two(day);
}

// English and German month names and their usual short forms, in a pattern, and the month of a match.
constexpr const char* kMonthPattern =
    "(january|february|march|april|may|june|july|august|september|october|november|december|"
    "januar|jänner|februar|märz|maerz|mai|juni|juli|oktober|dezember|"
    "jan|feb|mar|apr|jun|jul|aug|sep|sept|oct|okt|nov|dec|dez)";

// Expects a name that kMonthPattern matched. Prefixes cover the long, short, English and German
// forms together: "june", "juni" and "jun" all give 6.
int month_number(std::string name)
{
    for (char& c : name) {
        c = ascii_lower(c);
    }
    static const std::array<std::pair<const char*, int>, 12> kPrefixes = {{{"jan", 1},
                                                                           {"j\xC3\xA4n", 1},
                                                                           {"feb", 2},
                                                                           {"m\xC3\xA4r", 3},
                                                                           {"mae", 3},
                                                                           {"mar", 3},
                                                                           {"apr", 4},
                                                                           {"mai", 5},
                                                                           {"may", 5},
                                                                           {"jun", 6},
                                                                           {"jul", 7},
                                                                           {"aug", 8}}};
    for (const auto& [prefix, month] : kPrefixes) {
        if (name.starts_with(prefix)) {
            return month;
        }
    }
    if (name.starts_with("sep")) {
        return 9;
    }
    if (name.starts_with("oct") || name.starts_with("okt")) {
        return 10;
    }
    if (name.starts_with("nov")) {
        return 11;
    }
    // Of the names in kMonthPattern only December's are left here. Any unknown word would give 12
    // too, so a name added to the pattern needs its prefix above.
    return 12;
}

} // namespace

// The extension is taken from the original, not from the proposal: "Invoice.PDF" for "scan.pdf"
// gives "Invoice.pdf", and "Invoice.txt" gives "Invoice.txt.pdf".
std::string safe_file_name(std::string_view proposed, const std::string& original)
{
    const std::string_view extension = extension_of(original);
    const std::string stem = clean_stem(proposed, extension);
    if (stem.empty()) {
        return original;
    }
    std::string name = with_extension(stem, extension);
    // clean_stem limits the stem alone, so a long extension can still take the whole name over the
    // limit.
    return name.size() <= kMaxFileNameBytes ? name : original;
}

Result<std::string> typed_file_name(std::string_view typed, const std::string& original)
{
    // Tested before the loop below, where bytes that are not UTF-8 would be reported as control
    // characters.
    if (!utf8::valid_utf8(typed)) {
        return fail("A name must be text (UTF-8)");
    }
    std::string name(typed);
    trim_spaces(name);
    if (name.empty()) {
        return fail("A name cannot be empty");
    }
    if (name.find('/') != std::string::npos) {
        return fail("A name cannot contain '/'");
    }
    for (std::size_t i = 0; i < name.size();) {
        if (control_like(utf8::next_code_point(name, i))) {
            return fail("A name cannot contain control characters");
        }
    }
    if (only_dots_and_spaces(name)) {
        return fail("A name cannot be only dots or spaces");
    }
    if (name.front() == '.') {
        return fail("A name cannot start with '.'");
    }
    if (name.front() == '-') {
        return fail("A name cannot start with '-'");
    }
    if (name.find("..") != std::string::npos) {
        return fail("A name cannot contain '..'");
    }
    // Typing the extension is optional: for "scan.pdf", both "report" and "report.PDF" give
    // "report.pdf".
    const std::string_view extension = extension_of(original);
    name = nfc(name);
    drop_extension(name, extension);
    // Dropping the extension can uncover a space, as in "report .pdf".
    trim_spaces(name);
    if (name.empty() || same_ascii_case_blind(name, extension)) {
        return fail("A name needs more than its extension");
    }
    if (name.size() > kMaxNameBytes) {
        return fail("A name can be at most " + std::to_string(kMaxNameBytes) + " bytes long before its extension");
    }
    // Tested after the extension is gone, because "a. .pdf" only now turns out to be "a.".
    if (name.back() == '.') {
        return fail("A name cannot end with '.'");
    }
    return with_extension(std::move(name), extension);
}

// Returns the valid date that stands first in the text, whatever its notation. Each pattern is
// searched in turn and replaces the date found so far only with one that stands earlier.
std::optional<std::string> date_in_text(std::string_view text, bool month_first)
{
    using std::regex;
    // The patterns are compiled once, on the first call. The word boundaries at both ends keep
    // part of a longer number from being read as a date.
    static const regex kIso(R"(\b(\d{4})-(\d{2})-(\d{2})\b)");
    static const regex kDotted(R"(\b(\d{1,2})\.(\d{1,2})\.(\d{4})\b)");
    static const regex kSlashed(R"(\b(\d{1,2})/(\d{1,2})/(\d{4})\b)");
    // kMonthPattern brings a capturing group of its own, so the month is group 2 here and group 1
    // in kMonthDay.
    static const regex kDayMonth(std::string(R"(\b(\d{1,2})\.? )") + kMonthPattern + R"(\.?,? (\d{4})\b)",
                                 regex::icase);
    static const regex kMonthDay(std::string(R"(\b)") + kMonthPattern + R"(\.? (\d{1,2}),? (\d{4})\b)", regex::icase);
    // The matches point into this copy, so it has to outlive the searches.
    const std::string subject(text);
    std::optional<std::string> found;
    std::ptrdiff_t found_at = -1;
    auto consider = [&](const regex& pattern, auto make) {
        for (auto it = std::sregex_iterator(subject.begin(), subject.end(), pattern); it != std::sregex_iterator();
             ++it) {
            // Matches come in order of position, so the rest of this pattern cannot win either. In
            // "Due 2024-05-01, issued 03.04.2024" the ISO date is found at 4 and the dotted one,
            // further on, is ignored.
            if (found && it->position() >= found_at) {
                return;
            }
            // An impossible date such as 31.02.2024 is passed over, and the search goes on with
            // the next match.
            if (auto date = make(*it)) {
                found = std::move(date);
                found_at = it->position();
                return;
            }
        }
    };
    // The patterns capture at most four digits, so atoi cannot overflow.
    auto number = [](const std::ssub_match& part) { return std::atoi(part.str().c_str()); };
    consider(kIso, [&](const std::smatch& m) { return iso_date(number(m[1]), number(m[2]), number(m[3])); });
    consider(kDotted, [&](const std::smatch& m) { return iso_date(number(m[3]), number(m[2]), number(m[1])); });
    // 03/04/2024 is 2024-03-04 with month_first and 2024-04-03 without. The other order is not
    // tried on failure: 12/25/2024 without month_first has month 25 and gives no date.
    consider(kSlashed, [&](const std::smatch& m) {
        return month_first ? iso_date(number(m[3]), number(m[1]), number(m[2]))
                           : iso_date(number(m[3]), number(m[2]), number(m[1]));
    });
    consider(kDayMonth,
             [&](const std::smatch& m) { return iso_date(number(m[3]), month_number(m[2].str()), number(m[1])); });
    consider(kMonthDay,
             [&](const std::smatch& m) { return iso_date(number(m[3]), month_number(m[1].str()), number(m[2])); });
    return found;
}

bool month_first_locale()
{
    // The first variable that is set and not empty decides alone, in the POSIX order of
    // precedence: with LC_ALL at de_DE.UTF-8, an en_US.UTF-8 in LANG is not looked at.
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            const std::string_view locale(value);
            return locale.starts_with("en_US") || locale.starts_with("en_PH");
        }
    }
    return false;
}

std::string rules_file_name(const std::string& original, std::string_view text, bool month_first)
{
    const auto date = date_in_text(text, month_first);
    // A name that already starts with the date is kept, so handling the same file again adds no
    // second one.
    if (!date || original.starts_with(*date)) {
        return original;
    }
    std::string_view stem(original);
    if (const std::string_view extension = extension_of(original); !extension.empty()) {
        stem.remove_suffix(extension.size() + 1);
    }
    // With 03.04.2024 in the text and month_first false, "scan.pdf" becomes "2024-04-03 scan.pdf".
    // The stem is cleaned along with the date, so ".profile", which has no extension, becomes
    // "2024-04-03 profile".
    return safe_file_name(*date + " " + std::string(stem), original);
}

} // namespace zenfold::categorizer
