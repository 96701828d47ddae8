/*
 * Builds the chat messages for summarizing a file and for choosing its category, and the JSON
 * schema for the category answer. Each message starts as a copy of a fixed template whose
 * placeholders are filled one after another. For categories, optional guidance is inserted after
 * the category list, and asking for a name changes the described answer from two fields to three.
 * The schema and the prompt describe the same answer, so a change of fields has to be made in
 * both.
 */
#include "ai/agents/agents.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/agents/detail.hpp"
#include "lib/utf8.hpp"

namespace zenfold::ai {
namespace prompts {

// Each text starts with a line feed and every line, the last included, ends with one.
const std::string_view kSummarySystem = R"PROMPT(
You are an AI file summarizer. Given details about a file, provide a brief summary of its content.
Instructions:

1. Review the file details carefully
2. Examine any extracted text if available
3. Generate a concise 1-2 sentence summary
4. For images, focus on the visible content
5. For spreadsheets or legal documents, include key entities/organizations
6. Keep summaries factual and concise

YOUR RESPONSE MUST BE VALID JSON with the following structure:
{
  "summary": "brief 1-2 sentence summary of file contents",
  "keywords": ["key1", "key2", "key3"]
}

Always return a valid JSON response with exactly these two fields.
The "summary" field should be a concise description of what the file contains.
The "keywords" field should contain 2-5 relevant keywords from the file.
)PROMPT";

// The placeholders must match the strings passed to replace_all exactly, since one that is not
// found stays in the prompt without an error. {content} has no label here because content_line
// writes the whole line, label included.
const std::string_view kSummaryUserTemplate = R"PROMPT(
File Details:
- Name: {file_name}
- Extension: {file_extension}
- Type: {content_type}
- Size: {file_size} bytes
{content}
)PROMPT";

// The first line ends with a space.
const std::string_view kCategorySystem = R"PROMPT(
You are an intelligent file classification assistant. Your task is to analyze file information and assign it to one of the following categories: 

<<Categories list>>
{categories_list}.

For each file, you will receive:
- Filename
- Extension
- Brief summary of contents
- User profile information

INSTRUCTIONS:
1. Examine the filename for keywords or patterns that suggest content type
2. Consider the file extension which indicates file format and purpose
3. Analyze the summary to understand the actual content
4. Match these attributes against the provided categories
5. Consider the user's profile when determining relevance
6. Select the SINGLE most appropriate category from the list
7. If the file doesn't clearly match any specific category, classify it as 'Other'

YOUR RESPONSE MUST BE VALID JSON with the following structure:
{
  "category": "selected category from <<Categories list>>",
  "reason": "brief explanation of classification rationale"
}

Always return a valid JSON response with exactly these two fields.
The "category" field must be one of the provided categories.
The "reason" field should be a concise 1-2 sentence explanation.
)PROMPT";

// The last line feed matters: category_messages may append a line with the document's date
// directly after it.
const std::string_view kCategoryUserTemplate = R"PROMPT(
File Details:
Name: {file_name}
Extension: {file_extension}
Summary: {summary}
User Profile: {user_profile}
)PROMPT";

// Appended to the category system text when a name is asked for.
const std::string_view kNamingInstructions = R"PROMPT(
The "name" field is a clear file name for the document, without its extension, in the form "YYYY-MM-DD Who What":
- YYYY-MM-DD: the document's own date (the invoice, letter or statement date, not today's date); leave it out when the document has none
- Who: the issuer or the other party (a company, an office, a person)
- What: the kind of document (invoice, contract, payslip, letter, ...)
Write the name in the document's language, in at most 60 characters, with no "/" and no file extension. Examples:
- "2026-03-02 Northwind Energy invoice"
- "2025-11-14 Finanzamt Berlin Steuerbescheid"
- "2024-06-30 Contoso payslip June"
)PROMPT";

} // namespace prompts

namespace detail {

std::string json_literal(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace detail

namespace {

using detail::json_literal;

// Replaces every occurrence of `placeholder` in `text`, scanning left to right over the text as it stands; the
// inserted value is not scanned again.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    std::size_t from = 0;
    while ((from = text.find(placeholder, from)) != std::string::npos) {
        text.replace(from, placeholder.size(), value);
        // Stepping over the inserted value keeps the loop finite when the value itself contains
        // the placeholder. An empty value leaves the position where it is, but the text has become
        // shorter, so the loop still ends.
        from += value.size();
    }
}

// A text the user or the model wrote, on one line: line breaks, tabs and other control characters become spaces.
std::string one_line(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
        // non-ASCII character would turn into spaces. Each byte is replaced one for one, so
        // "a\r\nb" becomes "a" and "b" with two spaces between.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

// The comparison is exact, including upper and lower case.
bool listed(const std::vector<std::string>& categories, const std::string& name)
{
    return std::find(categories.begin(), categories.end(), name) != categories.end();
}

// The part of the category prompt that the guidance adds after the category list; empty without guidance.
std::string guidance_text(const std::vector<std::string>& categories, const CategoryGuidance& guidance)
{
    std::string hints;
    // Walking the categories rather than the hints gives the lines the order of the list and drops
    // hints for categories that are not offered.
    for (const auto& category : categories) {
        auto it = guidance.hints.find(category);
        if (it != guidance.hints.end() && !it->second.empty()) {
            hints += "- " + one_line(category) + ": " + one_line(it->second) + "\n";
        }
    }
    std::string examples;
    std::size_t count = 0;
    for (const auto& example : guidance.examples) {
        // Only examples that were written count towards the limit; those skipped below do not use
        // it up.
        if (count == prompts::kMaxExamples) {
            break;
        }
        // An example naming a category outside the current list would point the model to an answer
        // that the schema's enum does not allow. One with equal categories shows no correction.
        if (!listed(categories, example.right) || !listed(categories, example.wrong) ||
            example.right == example.wrong) {
            continue;
        }
        // Quoting marks where the name ends, even if it contains a colon, a parenthesis or a quote
        // of its own.
        examples += "- " + json_literal(one_line(example.file_name));
        // The summary is cut before it is quoted, so the cut cannot split an escape sequence or
        // lose the closing quote.
        if (!example.summary.empty()) {
            examples += " (" +
                        json_literal(prompts::cut_text(one_line(example.summary), prompts::kMaxExampleSummaryChars)) +
                        ")";
        }
        examples += ": belongs in " + one_line(example.right) + ", not " + one_line(example.wrong) + "\n";
        ++count;
    }
    std::string names;
    // Name examples are used only when a name is wanted; otherwise they would suggest a field that
    // the answer must not have.
    if (guidance.ask_name) {
        std::size_t named = 0;
        for (const auto& example : guidance.name_examples) {
            if (named == prompts::kMaxNameExamples) {
                break;
            }
            names += "- " + json_literal(one_line(example.original_name));
            if (!example.summary.empty()) {
                names += " (" +
                         json_literal(prompts::cut_text(one_line(example.summary), prompts::kMaxExampleSummaryChars)) +
                         ")";
            }
            names += ": named " + json_literal(one_line(example.name)) + "\n";
            ++named;
        }
    }
    // Each block starts with a line feed and ends with one. Put in after the list's own line, it
    // gets a blank line before it, and the template's next blank line follows it. With no block at
    // all the result is empty and the caller inserts nothing.
    std::string text;
    if (!hints.empty()) {
        text += "\nWhat each category is for:\n" + hints;
    }
    if (!examples.empty()) {
        text +=
            "\nFiles the user moved to another category (newest first); file similar files the same way:\n" + examples;
    }
    if (!names.empty()) {
        text += "\nNames the user gave files (newest first); name similar files the same way:\n" + names;
    }
    return text;
}

} // namespace

namespace prompts {

// The three dots come on top of the limit: "abcdef" cut to 4 characters gives "abcd...", which is
// 7 long. A text that fits is returned unchanged, so the dots tell the model that something was
// left out.
std::string cut_text(const std::string& text, std::size_t max_chars)
{
    const std::size_t end = utf8::char_offset(text, max_chars);
    return end < text.size() ? text.substr(0, end) + "..." : text;
}

std::string category_schema(const std::vector<std::string>& categories, bool with_name)
{
    // The ordered JSON type keeps keys as inserted, while the library's default type sorts them by
    // name. The order of the properties below depends on this.
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    std::set<std::string> seen;
    for (const auto& category : categories) {
        // JSON Schema expects the values of an enum to be distinct, so a repeated category is kept
        // only at its first place.
        if (seen.insert(category).second) {
            names.push_back(category);
        }
    }
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    if (with_name) {
        // The name before the reason: an answer cut short by the token limit loses the reason first.
        schema["properties"] = {
            {"category", {{"type", "string"}, {"enum", names}}},
            {"name", {{"type", "string"}, {"maxLength", kMaxProposedNameChars}}},
            {"reason", {{"type", "string"}, {"maxLength", kMaxReasonCharsWithName}}},
        };
        schema["required"] = {"category", "name", "reason"};
    } else {
        schema["properties"] = {
            {"category", {{"type", "string"}, {"enum", names}}},
            {"reason", {{"type", "string"}, {"maxLength", kMaxReasonChars}}},
        };
        // A braced list becomes a JSON object only if each element is itself a pair that starts
        // with a string. These are plain strings, so the result is the array
        // ["category","reason"].
        schema["required"] = {"category", "reason"};
    }
    schema["additionalProperties"] = false;
    // With the default error handler, a category holding invalid UTF-8 would make dump throw.
    return schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string content_line(const std::optional<std::string>& content)
{
    // Missing and empty content look the same to the model. The bare null differs from a file
    // whose text is the word null, which would appear in quotes.
    if (!content || content->empty()) {
        return "- Content: null";
    }
    return "- Content: " + json_literal(cut_text(*content, kMaxContentChars));
}

std::vector<Message> summary_messages(std::string_view file_name, std::string_view file_extension,
                                      std::string_view content_type, std::uint64_t file_size,
                                      const std::optional<std::string>& content)
{
    std::string user(kSummaryUserTemplate);
    replace_all(user, "{file_name}", file_name);
    replace_all(user, "{file_extension}", file_extension);
    replace_all(user, "{content_type}", content_type);
    replace_all(user, "{file_size}", std::to_string(file_size));
    // The content goes in last, so a document that happens to contain "{file_size}" or another
    // placeholder keeps it as text.
    replace_all(user, "{content}", content_line(content));
    return {{"system", std::string(kSummarySystem)}, {"user", std::move(user)}};
}

std::vector<Message> category_messages(std::string_view file_name, std::string_view file_extension,
                                       std::string_view summary, const std::vector<std::string>& categories,
                                       std::string_view user_profile, const CategoryGuidance& guidance)
{
    // Joined with a comma and a space: "Tax" and "Other" give "Tax, Other". The full stop after
    // the list comes from the template.
    std::string list;
    for (std::size_t i = 0; i < categories.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        list += categories[i];
    }
    std::string system(kCategorySystem);
    replace_all(system, "{categories_list}", list);
    if (const std::string extra = guidance_text(categories, guidance); !extra.empty()) {
        // Right after the list and its full stop, before the instructions.
        constexpr std::string_view kListHead = "<<Categories list>>\n";
        // The +2 skips the full stop and the line feed behind the list. For "Tax, Other", 10
        // bytes, the insertion point is 12 bytes after the end of the heading line. The heading's
        // later mention in the JSON example has no line feed after it, so the search finds the
        // real one. Changing the text around the list in the template means changing this sum.
        const std::size_t at = system.find(kListHead) + kListHead.size() + list.size() + 2;
        system.insert(at, extra);
    }
    if (guidance.ask_name) {
        constexpr std::string_view kTwoFields = R"(  "reason": "brief explanation of classification rationale"
}

Always return a valid JSON response with exactly these two fields.
)";
        constexpr std::string_view kThreeFields = R"(  "name": "YYYY-MM-DD Who What",
  "reason": "brief explanation of classification rationale"
}

Always return a valid JSON response with exactly these three fields.
)";
        // The search text must equal the end of the template's JSON example byte for byte, or the
        // prompt keeps describing two fields while the schema asks for three. The new text puts
        // the name before the reason, as the schema does.
        if (const std::size_t at = system.find(kTwoFields); at != std::string::npos) {
            system.replace(at, kTwoFields.size(), kThreeFields);
        }
        // Dropping the first line feed attaches the naming rules directly to the field
        // descriptions, since the system text already ends with a line feed.
        system += kNamingInstructions.substr(1);
    }
    std::string user(kCategoryUserTemplate);
    replace_all(user, "{file_name}", file_name);
    replace_all(user, "{file_extension}", file_extension);
    replace_all(user, "{summary}", summary);
    replace_all(user, "{user_profile}", user_profile);
    // The date serves only the proposed name, so it is left out when no name is asked for.
    if (guidance.ask_name && guidance.document_date) {
        user += "Date found in the document: " + one_line(*guidance.document_date) + "\n";
    }
    return {{"system", std::move(system)}, {"user", std::move(user)}};
}

} // namespace prompts

} // namespace zenfold::ai
