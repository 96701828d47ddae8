#include "categorizer/categorizer.hpp"

#include <array>
#include <string>
#include <string_view>

#include "lib/text.hpp"

namespace zenfold::categorizer {
namespace {

// One row of the keyword table: for these extensions and this lower-cased category, the category matches when
// the lower-cased file name holds one of the keywords, or always when there are none.
struct KeywordRule
{
    std::array<std::string_view, 6> extensions;
    std::string_view category;
    std::array<std::string_view, 2> keywords;
};

constexpr std::array<KeywordRule, 5> kKeywordRules{{
    {{"pdf", "doc", "docx"}, "legal", {"contract", "agreement"}},
    {{"pdf", "xls", "xlsx"}, "taxes", {"tax", "invoice"}},
    {{"pdf", "docx", "pptx"}, "study", {"lecture", "notes"}},
    {{"exe", "iso"}, "gaming", {}},
    {{"cpp", "java", "rs", "py", "js", "ts"}, "programming", {}},
}};

bool has_extension(const KeywordRule& rule, std::string_view extension)
{
    for (std::string_view candidate : rule.extensions) {
        if (!candidate.empty() && candidate == extension) {
            return true;
        }
    }
    return false;
}

// The table's verdict for one category: matched, or no row applies / the row's keywords are absent.
bool keyword_rule_matches(std::string_view extension, std::string_view lower_category, std::string_view lower_name)
{
    for (const KeywordRule& rule : kKeywordRules) {
        if (rule.category != lower_category || !has_extension(rule, extension)) {
            continue;
        }
        if (rule.keywords[0].empty()) {
            return true;
        }
        for (std::string_view keyword : rule.keywords) {
            if (!keyword.empty() && lower_name.find(keyword) != std::string_view::npos) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::string categorize_with_heuristics(std::string_view file_name, std::string_view file_extension,
                                       std::string_view /*content_kind*/, const std::vector<std::string>& categories)
{
    const std::string lower_name = lower_case(file_name);
    for (const std::string& category : categories) {
        const std::string lower_category = lower_case(category);
        if (keyword_rule_matches(file_extension, lower_category, lower_name) ||
            lower_name.find(lower_category) != std::string::npos) {
            return category;
        }
    }
    return categories.empty() ? std::string("misc") : categories.front();
}

} // namespace zenfold::categorizer
