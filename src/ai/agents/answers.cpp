/*
 * Turns the JSON a model server answers with into plain values, and makes the resulting errors fit
 * for the log. Each parser reads the text strictly first, then takes members through the shared
 * field helpers, and the first failure is passed up as the error of the whole parse. The callers
 * that ask for summaries and categories fall back to strip_raw_answer when their parse fails, so
 * an answer in plain text can still be used. loggable_error then removes what an error quotes from
 * the answer.
 */
#include "ai/agents/agents.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/agents/detail.hpp"
#include "lib/strict_json.hpp"

namespace zenfold::ai {
namespace detail {
namespace {

bool is_space(char c)
{
    // A fixed ASCII set, independent of the locale; bytes of multi-byte UTF-8 characters never
    // match, so trimming cannot split one.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string type_name(const nlohmann::json& value)
{
    return value.is_null() ? "null" : value.type_name();
}

// All or nothing: one item that is not a string fails the whole list, while an empty array gives
// an empty list.
Result<std::vector<std::string>> string_list_field(const nlohmann::json& object, const char* key)
{
    auto value = field(object, key);
    if (!value) {
        return fail(value);
    }
    if (!(*value)->is_array()) {
        return fail(std::string("invalid type: ") + type_name(**value) + ", expected a sequence for field `" + key +
                    "`");
    }
    std::vector<std::string> items;
    for (const auto& item : **value) {
        if (!item.is_string()) {
            return fail(std::string("invalid type: ") + type_name(item) + ", expected a string in field `" + key + "`");
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

} // namespace

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Trims, drops the run of quotes at each end, then trims again for spaces that were inside them: `
// " Taxes " ` becomes `" Taxes "`, then ` Taxes `, then `Taxes`. Quotes within the text stay.
std::string strip_raw_answer(std::string_view text)
{
    text = trim(text);
    while (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '"') {
        text.remove_suffix(1);
    }
    return std::string(trim(text));
}

// The pointer refers into `object`, so it must not outlive it. A member that is present but null
// is found here; the type check in the caller rejects it.
Result<const nlohmann::json*> field(const nlohmann::json& object, const char* key)
{
    if (!object.is_object()) {
        return fail(std::string("invalid type: ") + type_name(object) + ", expected an object");
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return fail(std::string("missing field `") + key + "`");
    }
    return &*it;
}

Result<std::string> string_field(const nlohmann::json& object, const char* key)
{
    auto value = field(object, key);
    if (!value) {
        return fail(value);
    }
    if (!(*value)->is_string()) {
        return fail(std::string("invalid type: ") + type_name(**value) + ", expected a string for field `" + key + "`");
    }
    return (*value)->get<std::string>();
}

Result<SummaryResponse> parse_summary_response(std::string_view text)
{
    auto json = parse_strict_json(text);
    if (!json) {
        return fail(json);
    }
    auto summary = string_field(*json, "summary");
    if (!summary) {
        return fail(summary);
    }
    auto keywords = string_list_field(*json, "keywords");
    if (!keywords) {
        return fail(keywords);
    }
    return SummaryResponse{std::move(*summary), std::move(*keywords)};
}

// Category and reason are both required, so an answer without a reason fails even if its category
// is good.
Result<CategoryResponse> parse_category_response(std::string_view text)
{
    auto json = parse_strict_json(text);
    if (!json) {
        return fail(json);
    }
    auto category = string_field(*json, "category");
    if (!category) {
        return fail(category);
    }
    auto reason = string_field(*json, "reason");
    if (!reason) {
        return fail(reason);
    }
    CategoryResponse response{std::move(*category), std::move(*reason), std::nullopt};
    // The name is optional: missing, null or of another type, it is left unset and the category
    // still counts.
    if (auto name = json->find("name"); name != json->end() && name->is_string()) {
        response.name = name->get<std::string>();
    }
    return response;
}

// The contents keep the order of the choices. An empty `choices` array succeeds with an empty
// list, so check before taking the first.
Result<std::vector<std::string>> parse_chat_response(std::string_view body)
{
    auto json = parse_strict_json(body);
    if (!json) {
        return fail(json);
    }
    auto choices = field(*json, "choices");
    if (!choices) {
        return fail(choices);
    }
    if (!(*choices)->is_array()) {
        return fail("invalid type: " + type_name(**choices) + ", expected a sequence for field `choices`");
    }
    std::vector<std::string> contents;
    for (const auto& choice : **choices) {
        auto message = field(choice, "message");
        if (!message) {
            return fail(message);
        }
        // The role must be a string, but its value is not used.
        auto role = string_field(**message, "role");
        if (!role) {
            return fail(role);
        }
        auto content = string_field(**message, "content");
        if (!content) {
            return fail(content);
        }
        contents.push_back(std::move(*content));
    }
    return contents;
}

} // namespace detail

std::string loggable_error(std::string_view error)
{
    // The answer the model gave is quoted whole in this error; it may repeat the document.
    constexpr std::string_view kAnswerHead = "AI response '";
    // Head and tail must match the error built in categorize_and_name_with_ai; if the wording
    // changes only there, the model's answer passes through to the log.
    constexpr std::string_view kAnswerTail = "' not in available categories";
    if (error.starts_with(kAnswerHead) && error.ends_with(kAnswerTail)) {
        return "AI response not in available categories";
    }
    // The JSON reader's description ends with the text it had just read, which can be a whole answer.
    if (const auto cut = error.find("; last read: "); cut != std::string_view::npos) {
        // Cuts at the first marker, so nothing quoted after it remains.
        return std::string(error.substr(0, cut));
    }
    return std::string(error);
}

} // namespace zenfold::ai
