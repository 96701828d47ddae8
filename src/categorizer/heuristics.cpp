#include "categorizer/categorizer.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "lib/text.hpp"
#include "lib/utf8.hpp"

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

// Words that say nothing about what a file is: common words of English and German, and words that names of any
// kind of file hold. Only words of four letters or more need to be here.
constexpr std::array<std::string_view, 129> kStopWords{
    {// English
     "about", "after", "also", "been", "before", "from", "have", "into", "just", "more", "most", "only", "over", "some",
     "such", "than", "that", "their", "them", "then", "there", "these", "they", "this", "those", "very", "were", "what",
     "when", "where", "which", "will", "with", "would", "your", "ours",
     // German
     "aber", "auch", "dass", "eine", "einem", "einen", "einer", "eines", "fuer", "für", "nach", "nicht", "oder", "sich",
     "sind", "ueber", "über", "unter", "werden", "wird", "durch", "beim",
     // Any file's name
     "attachment", "backup", "copy", "data", "document", "documents", "download", "draft", "export", "file", "files",
     "final", "image", "images", "item", "items", "list", "misc", "other", "page", "pages", "part", "photo", "print",
     "sample", "scan", "scanned", "screenshot", "signed", "temp", "test", "untitled", "unnamed", "update", "updated",
     "version", "anhang", "datei", "dokument", "dokumente", "entwurf", "kopie", "seite", "bild", "foto",
     // Months and days
     "january", "february", "march", "april", "june", "july", "august", "september", "october", "november", "december",
     "januar", "februar", "märz", "maerz", "juni", "juli", "oktober", "dezember", "monday", "tuesday", "wednesday",
     "thursday", "friday", "saturday", "sunday"}};

bool holds_fixed_keyword(std::string_view word)
{
    for (const KeywordRule& rule : kKeywordRules) {
        for (std::string_view keyword : rule.keywords) {
            if (!keyword.empty() && word.find(keyword) != std::string_view::npos) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::vector<std::string> distinctive_words(std::string_view file_name)
{
    const std::string stem = std::filesystem::path(std::string(file_name)).stem().string();
    std::vector<std::string> found;
    for (std::string& word : words_of(stem)) {
        // words_of gives letters only, so no word is a number.
        if (utf8::char_count(word) < 4 || holds_fixed_keyword(word) ||
            std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end() ||
            std::find(found.begin(), found.end(), word) != found.end()) {
            continue;
        }
        found.push_back(std::move(word));
    }
    return found;
}

std::string categorize_with_heuristics(std::string_view file_name, std::string_view file_extension,
                                       std::string_view /*content_kind*/, const std::vector<std::string>& categories,
                                       const std::vector<UserRule>& user_rules)
{
    if (!user_rules.empty()) {
        const std::vector<std::string> words = words_of(std::filesystem::path(std::string(file_name)).stem().string());
        const std::set<std::string_view> in_name(words.begin(), words.end());
        for (auto rule = user_rules.rbegin(); rule != user_rules.rend(); ++rule) {
            if (in_name.contains(rule->word) &&
                std::find(categories.begin(), categories.end(), rule->category) != categories.end()) {
                return rule->category;
            }
        }
    }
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
