#include "ai/agents/agents.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/agents/chat_stream.hpp"
#include "ai/http/http.hpp"

#include "lib/environment.hpp"
#include "lib/http_status.hpp"
#include "lib/log.hpp"
#include "lib/strict_json.hpp"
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

const std::string_view kCategoryUserTemplate = R"PROMPT(
File Details:
Name: {file_name}
Extension: {file_extension}
Summary: {summary}
User Profile: {user_profile}
)PROMPT";

} // namespace prompts

namespace {

// A health check is answered at once by a server that runs; one that does not answer within this is not running.
constexpr std::chrono::seconds kHealthTimeout{30};

// Replaces every occurrence of `placeholder` in `text`, scanning left to right over the text as it stands; the
// inserted value is not scanned again.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    std::size_t from = 0;
    while ((from = text.find(placeholder, from)) != std::string::npos) {
        text.replace(from, placeholder.size(), value);
        from += value.size();
    }
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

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

// Whitespace, then every leading and trailing double quote, then whitespace again.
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

std::string json_literal(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ["a", "b"]: each text quoted and escaped, for log lines.
std::string quoted_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += json_literal(items[i]);
    }
    out += "]";
    return out;
}

// ---- Reading answers: one JSON value, nothing around it but whitespace, no key twice in an object.

std::string type_name(const nlohmann::json& value)
{
    return value.is_null() ? "null" : value.type_name();
}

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
        return fail(value.error());
    }
    if (!(*value)->is_string()) {
        return fail(std::string("invalid type: ") + type_name(**value) + ", expected a string for field `" + key + "`");
    }
    return (*value)->get<std::string>();
}

Result<std::vector<std::string>> string_list_field(const nlohmann::json& object, const char* key)
{
    auto value = field(object, key);
    if (!value) {
        return fail(value.error());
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

struct SummaryResponse
{
    std::string summary;
    std::vector<std::string> keywords;
};

Result<SummaryResponse> parse_summary_response(std::string_view text)
{
    auto json = parse_strict_json(text);
    if (!json) {
        return fail(json.error());
    }
    auto summary = string_field(*json, "summary");
    if (!summary) {
        return fail(summary.error());
    }
    auto keywords = string_list_field(*json, "keywords");
    if (!keywords) {
        return fail(keywords.error());
    }
    return SummaryResponse{std::move(*summary), std::move(*keywords)};
}

struct CategoryResponse
{
    std::string category;
    std::string reason;
};

Result<CategoryResponse> parse_category_response(std::string_view text)
{
    auto json = parse_strict_json(text);
    if (!json) {
        return fail(json.error());
    }
    auto category = string_field(*json, "category");
    if (!category) {
        return fail(category.error());
    }
    auto reason = string_field(*json, "reason");
    if (!reason) {
        return fail(reason.error());
    }
    return CategoryResponse{std::move(*category), std::move(*reason)};
}

// The message content of every choice of a chat answer, in order.
Result<std::vector<std::string>> parse_chat_response(std::string_view body)
{
    auto json = parse_strict_json(body);
    if (!json) {
        return fail(json.error());
    }
    auto choices = field(*json, "choices");
    if (!choices) {
        return fail(choices.error());
    }
    if (!(*choices)->is_array()) {
        return fail("invalid type: " + type_name(**choices) + ", expected a sequence for field `choices`");
    }
    std::vector<std::string> contents;
    for (const auto& choice : **choices) {
        auto message = field(choice, "message");
        if (!message) {
            return fail(message.error());
        }
        auto role = string_field(**message, "role");
        if (!role) {
            return fail(role.error());
        }
        auto content = string_field(**message, "content");
        if (!content) {
            return fail(content.error());
        }
        contents.push_back(std::move(*content));
    }
    return contents;
}

// ---- Requests.

std::string status_text(const http::Response& response)
{
    return http_status_text(response.status);
}

// A model server of the user's is reached under its own rules; the built-in server on loopback.
http::Request request_to(std::string url, const std::string* body, const std::string* bearer,
                         std::chrono::seconds timeout, bool endpoint)
{
    http::Request request;
    request.url = std::move(url);
    request.body = body;
    request.bearer = bearer;
    request.timeout = timeout;
    request.reach = endpoint ? http::Reach::ModelServer : http::Reach::Loopback;
    return request;
}

// An answer with a status that is not success, for the callers that decide on the status.
Failure fail_with_status(const http::Response& response, std::string text)
{
    return fail(std::move(text), ErrorKind::Status, response.status);
}

bool succeeded(const http::Response& response)
{
    return response.status >= 200 && response.status <= 299;
}

// The server's own explanation of a refusal ({"error": {"message": ...}} or {"error": "..."}), cut short and on
// one line; empty when there is none. Used only where no document is involved.
std::string server_message(const std::string& body)
{
    auto json = parse_strict_json(body);
    if (!json || !json->is_object() || !json->contains("error")) {
        return {};
    }
    const auto& error = (*json)["error"];
    std::string text;
    if (error.is_string()) {
        text = error.get<std::string>();
    } else if (error.is_object() && error.contains("message") && error["message"].is_string()) {
        text = error["message"].get<std::string>();
    }
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    return text.size() > 160 ? text.substr(0, 160) + "..." : text;
}

// When a model server answered 429 with a Retry-After, no request goes to it before that time has passed: the
// files meanwhile go straight to the keyword rules.
class Backoff
{
public:
    std::optional<long> remaining_seconds(const std::string& server)
    {
        std::lock_guard lock(mutex_);
        auto it = until_.find(server);
        if (it == until_.end()) {
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= it->second) {
            until_.erase(it);
            return std::nullopt;
        }
        return std::chrono::ceil<std::chrono::seconds>(it->second - now).count();
    }
    void wait(const std::string& server, long seconds)
    {
        std::lock_guard lock(mutex_);
        until_[server] = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> until_;
};

Backoff& backoff()
{
    static Backoff instance;
    return instance;
}

// Servers found to lack something for the rest of the session (counting tokens, streaming, schemas): not asked
// for it again.
class ServerSet
{
public:
    bool contains(const std::string& server)
    {
        std::lock_guard lock(mutex_);
        return servers_.contains(server);
    }
    void add(const std::string& server)
    {
        std::lock_guard lock(mutex_);
        servers_.insert(server);
    }

private:
    std::mutex mutex_;
    std::set<std::string> servers_;
};

// Most model servers other than llama-server count no tokens.
ServerSet& no_token_count()
{
    static ServerSet instance;
    return instance;
}

// A short Retry-After is waited out once within the request; a longer one starts the back-off.
constexpr long kRetryWithinRequestSeconds = 10;

} // namespace

namespace {

// A text the user or the model wrote, on one line: line breaks, tabs and other control characters become spaces.
std::string one_line(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

bool listed(const std::vector<std::string>& categories, const std::string& name)
{
    return std::find(categories.begin(), categories.end(), name) != categories.end();
}

// The part of the category prompt that the guidance adds after the category list; empty without guidance.
std::string guidance_text(const std::vector<std::string>& categories, const CategoryGuidance& guidance)
{
    std::string hints;
    for (const auto& category : categories) {
        auto it = guidance.hints.find(category);
        if (it != guidance.hints.end() && !it->second.empty()) {
            hints += "- " + one_line(category) + ": " + one_line(it->second) + "\n";
        }
    }
    std::string examples;
    std::size_t count = 0;
    for (const auto& example : guidance.examples) {
        if (count == prompts::kMaxExamples) {
            break;
        }
        if (!listed(categories, example.right) || !listed(categories, example.wrong) ||
            example.right == example.wrong) {
            continue;
        }
        examples += "- " + json_literal(one_line(example.file_name));
        if (!example.summary.empty()) {
            examples += " (" +
                        json_literal(prompts::cut_text(one_line(example.summary), prompts::kMaxExampleSummaryChars)) +
                        ")";
        }
        examples += ": belongs in " + one_line(example.right) + ", not " + one_line(example.wrong) + "\n";
        ++count;
    }
    std::string text;
    if (!hints.empty()) {
        text += "\nWhat each category is for:\n" + hints;
    }
    if (!examples.empty()) {
        text +=
            "\nFiles the user moved to another category (newest first); file similar files the same way:\n" + examples;
    }
    return text;
}

} // namespace

namespace prompts {

std::string cut_text(const std::string& text, std::size_t max_chars)
{
    const std::size_t end = utf8::char_offset(text, max_chars);
    return end < text.size() ? text.substr(0, end) + "..." : text;
}

std::string category_schema(const std::vector<std::string>& categories)
{
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    std::set<std::string> seen;
    for (const auto& category : categories) {
        if (seen.insert(category).second) {
            names.push_back(category);
        }
    }
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"] = {
        {"category", {{"type", "string"}, {"enum", names}}},
        {"reason", {{"type", "string"}, {"maxLength", kMaxReasonChars}}},
    };
    schema["required"] = {"category", "reason"};
    schema["additionalProperties"] = false;
    return schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string content_line(const std::optional<std::string>& content)
{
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
    replace_all(user, "{content}", content_line(content));
    return {{"system", std::string(kSummarySystem)}, {"user", std::move(user)}};
}

std::vector<Message> category_messages(std::string_view file_name, std::string_view file_extension,
                                       std::string_view summary, const std::vector<std::string>& categories,
                                       std::string_view user_profile, const CategoryGuidance& guidance)
{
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
        const std::size_t at = system.find(kListHead) + kListHead.size() + list.size() + 2;
        system.insert(at, extra);
    }
    std::string user(kCategoryUserTemplate);
    replace_all(user, "{file_name}", file_name);
    replace_all(user, "{file_extension}", file_extension);
    replace_all(user, "{summary}", summary);
    replace_all(user, "{user_profile}", user_profile);
    return {{"system", std::move(system)}, {"user", std::move(user)}};
}

} // namespace prompts

namespace {

// Tokens of a chat prompt never outnumber its bytes (every token stands for at least one byte), plus what the
// chat template adds around the messages. Below this bound there is nothing to count.
constexpr std::size_t kTemplateAllowance = 128;

std::size_t token_upper_bound(const std::vector<Message>& messages)
{
    std::size_t bytes = kTemplateAllowance;
    for (const auto& message : messages) {
        bytes += message.content.size();
    }
    return bytes;
}

// The messages that `build` makes of `text`, with `text` cut (by characters, measured in the server's tokens)
// until the prompt fits kPromptTokens. When the server cannot count, the messages go as they are and the server
// decides; when not even the prompt without the text fits, the text is left out.
std::vector<Message> fit_prompt(const LlamaServerClient& client,
                                const std::function<std::vector<Message>(const std::optional<std::string>&)>& build,
                                const std::optional<std::string>& text)
{
    auto messages = build(text);
    if (!text || text->empty() || token_upper_bound(messages) <= prompts::kPromptTokens) {
        return messages;
    }
    auto total = client.count_prompt_tokens(messages);
    if (!total || *total <= prompts::kPromptTokens) {
        return messages;
    }
    auto without_text = client.count_prompt_tokens(build(std::nullopt));
    if (!without_text || *without_text >= prompts::kPromptTokens) {
        return build(std::nullopt);
    }
    const std::size_t fixed = *without_text;
    std::size_t chars = utf8::char_count(*text);
    std::size_t tokens = *total;
    for (int attempt = 0; attempt < 8 && tokens > fixed; ++attempt) {
        // Keep the share of the text that the room left allows, a little less so the next count lands below.
        const double share = static_cast<double>(prompts::kPromptTokens - fixed) / static_cast<double>(tokens - fixed);
        chars = static_cast<std::size_t>(static_cast<double>(chars) * std::min(share, 1.0) * 0.95);
        if (chars == 0) {
            break;
        }
        messages = build(prompts::cut_text(*text, chars));
        auto counted = client.count_prompt_tokens(messages);
        if (!counted || *counted <= prompts::kPromptTokens) {
            return messages;
        }
        tokens = *counted;
    }
    return build(std::nullopt);
}

// The category question fitted into kPromptTokens. The guidance is optional and goes first: the oldest examples
// are dropped until the prompt fits, then the descriptions, and only then is the summary cut (fit_prompt). A
// server that cannot count tokens (most model servers other than llama-server) is measured by an estimate of
// two bytes a token: file names, summaries and descriptions are words, which take three to four bytes a token
// in English and about three in Chinese, while the full byte count would leave no room for any guidance beside
// the instructions.
std::vector<Message> fit_category_prompt(const LlamaServerClient& client, std::string_view file_name,
                                         std::string_view file_extension, const std::string& summary,
                                         const std::vector<std::string>& categories, std::string_view user_profile,
                                         const CategoryGuidance& guidance)
{
    auto build = [&](const std::optional<std::string>& cut, std::size_t examples, bool hints) {
        CategoryGuidance kept;
        if (hints) {
            kept.hints = guidance.hints;
        }
        const std::size_t count = std::min(examples, guidance.examples.size());
        kept.examples.assign(guidance.examples.begin(), guidance.examples.begin() + static_cast<std::ptrdiff_t>(count));
        return prompts::category_messages(file_name, file_extension, cut.value_or(std::string()), categories,
                                          user_profile, kept);
    };
    auto without_guidance = [&] {
        return fit_prompt(
            client, [&](const std::optional<std::string>& cut) { return build(cut, 0, false); }, summary);
    };
    if (guidance.empty()) {
        return without_guidance();
    }
    // category_messages takes at most kMaxExamples of them, skipping those of categories no longer listed.
    const std::size_t all = guidance.examples.size();
    auto messages = build(summary, all, true);
    if (token_upper_bound(messages) <= prompts::kPromptTokens) {
        return messages;
    }
    auto fits = [&](const std::vector<Message>& candidate) {
        auto counted = client.count_prompt_tokens(candidate);
        const std::size_t tokens =
            counted ? *counted : kTemplateAllowance + (token_upper_bound(candidate) - kTemplateAllowance) / 2;
        return tokens <= prompts::kPromptTokens;
    };
    if (fits(messages)) {
        return messages;
    }
    // The most examples (newest first) that fit beside the descriptions: fewer examples never make a longer
    // prompt, so the count is found by halving.
    std::size_t low = 0;
    std::size_t high = all; // does not fit
    if (fits(build(summary, 0, true))) {
        while (high - low > 1) {
            const std::size_t middle = low + (high - low) / 2;
            if (fits(build(summary, middle, true))) {
                low = middle;
            } else {
                high = middle;
            }
        }
        return build(summary, low, true);
    }
    return without_guidance();
}

} // namespace

Result<LlamaServerClient> LlamaServerClient::create(std::uint16_t port, std::string api_key)
{
    if (!http::ready()) {
        return fail("Failed to create HTTP client");
    }
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::string api = origin + "/v1";
    LlamaServerClient client(std::move(origin), std::move(api));
    if (!api_key.empty()) {
        client.api_key_ = std::move(api_key);
    }
    return client;
}

Result<LlamaServerClient> LlamaServerClient::for_endpoint(const Endpoint& endpoint)
{
    auto url = canonical_endpoint_url(endpoint.url);
    if (!url) {
        return fail(url.error());
    }
    if (!http::ready()) {
        return fail("Failed to create HTTP client");
    }
    LlamaServerClient client(*url, *url);
    client.endpoint_ = true;
    client.model_ = endpoint.model;
    if (endpoint.api_key && !endpoint.api_key->empty()) {
        client.api_key_ = endpoint.api_key;
    }
    client.timeout_ = endpoint.timeout;
    return client;
}

namespace {

// Why a model server of the user's gave no usable answer, in words for the main window and the log. Never holds
// the key; the server's own explanation only when `with_server_message` (no document is in the exchange).
std::string endpoint_failure(const http::Error& error, std::chrono::seconds timeout)
{
    switch (error.kind) {
    case ErrorKind::Timeout:
        return "The model server did not answer within " + std::to_string(timeout.count()) + " s";
    case ErrorKind::NotAllowed:
        return "Refused to use the model server: " + error.text;
    default:
        break;
    }
    return "Could not reach the model server: " + error.text;
}

std::string endpoint_refusal(const http::Response& response, bool has_key, bool with_server_message)
{
    std::string text;
    if (response.status == 401 || response.status == 403) {
        text = has_key ? "The model server refused the API key (" + status_text(response) + ")"
                       : "The model server wants an API key (" + status_text(response) + ")";
    } else if (response.status == 429) {
        text = "The model server is busy (" + status_text(response) + ")";
        if (response.retry_after) {
            text += "; it asks to wait " + std::to_string(*response.retry_after) + " s";
        }
    } else {
        text = "The model server answered " + status_text(response);
    }
    if (with_server_message) {
        if (const std::string message = server_message(response.body); !message.empty()) {
            text += ": " + message;
        }
    }
    return text;
}

} // namespace

Result<bool> LlamaServerClient::health_check() const
{
    if (endpoint_) {
        return true;
    }
    http::Response response;
    if (auto error =
            http::perform(request_to(base_url_ + "/health", nullptr, nullptr, kHealthTimeout, false), response)) {
        return fail("Health check request failed: " + error->text, error->kind);
    }
    if (!succeeded(response)) {
        return fail_with_status(response, "Health check failed with status: " + status_text(response));
    }
    auto json = parse_strict_json(response.body);
    if (!json) {
        return fail("Failed to parse health response: " + json.error());
    }
    auto status = string_field(*json, "status");
    if (!status) {
        return fail("Failed to parse health response: " + status.error());
    }
    return *status == "ok";
}

namespace {

// A server that refused a streamed request or a schema once is asked without them for the rest of the session.
ServerSet& no_streaming()
{
    static ServerSet instance;
    return instance;
}

ServerSet& no_schema()
{
    static ServerSet instance;
    return instance;
}

// Whether a 400 answer blames the named part of the request (the server's own message, in any case).
bool refusal_names(const http::Response& response, std::initializer_list<std::string_view> words)
{
    if (response.status != 400 && response.status != 422) {
        return false;
    }
    const std::string body = ascii_lower(std::string_view(response.body).substr(0, 4096));
    return std::any_of(words.begin(), words.end(),
                       [&body](std::string_view word) { return body.find(word) != std::string::npos; });
}

constexpr std::string_view kStalledHead = "The model made no progress for ";
constexpr std::string_view kStopped = "The request was stopped";

} // namespace

std::chrono::seconds stall_limit()
{
    if (const char* value = std::getenv("ZENFOLD_STALL_SECONDS"); value != nullptr) {
        char* end = nullptr;
        const long seconds = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && seconds > 0) {
            return std::chrono::seconds(seconds);
        }
    }
    return std::chrono::seconds(120);
}

Result<std::string> LlamaServerClient::chat_completion(const std::vector<Message>& messages, const RequestWatch& watch,
                                                       const std::string* json_schema) const
{
    auto healthy = health_check();
    if (!healthy) {
        return fail_as(healthy);
    }
    if (!*healthy) {
        return fail("Llama server is not healthy");
    }
    if (endpoint_) {
        if (auto wait = backoff().remaining_seconds(api_base_)) {
            return fail("The model server asked to wait; " + std::to_string(*wait) + " s left");
        }
    }

    bool streamed = !(endpoint_ && no_streaming().contains(api_base_));
    bool with_schema = json_schema != nullptr && !no_schema().contains(api_base_);
    const auto body_of = [&] {
        nlohmann::ordered_json request;
        // A model server of the user's is sent the model as chosen, none when none was (servers that need one
        // say so).
        if (!endpoint_ || !model_.empty()) {
            request["model"] = model_;
        }
        request["messages"] = nlohmann::ordered_json::array();
        for (const auto& message : messages) {
            request["messages"].push_back({{"role", message.role}, {"content", message.content}});
        }
        // Written as the decimal 0.1, not as the nearest single-precision value widened to double.
        request["temperature"] = 0.1;
        request["max_tokens"] = static_cast<std::uint32_t>(prompts::kMaxAnswerTokens);
        if (with_schema) {
            request["response_format"] = {
                {"type", "json_schema"},
                {"json_schema",
                 {{"name", "answer"}, {"strict", true}, {"schema", nlohmann::ordered_json::parse(*json_schema)}}}};
        }
        if (streamed) {
            request["stream"] = true;
            // llama-server reports how far it has read a long prompt; other servers are not sent its option.
            if (!endpoint_) {
                request["return_progress"] = true;
            }
        }
        return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };

    const std::string* key = api_key_ ? &*api_key_ : nullptr;
    const auto limit = stall_limit();
    for (int attempt = 0;; ++attempt) {
        const std::string body = body_of();
        stream::ChatStream chat;
        // Progress, not a clock: the request goes on while the server reads the prompt or sends tokens.
        auto last_progress = std::chrono::steady_clock::now();
        bool stalled = false;
        bool stopped = false;
        http::Request request = request_to(api_base_ + "/chat/completions", &body, key, timeout_, endpoint_);
        http::Watch transfer;
        http::Response response;
        std::string plain;
        if (streamed) {
            request.timeout = std::chrono::seconds(0);
            transfer.on_body = [&](std::string_view piece) {
                if (response.content_type != "text/event-stream") {
                    // An error, or a server that answers in one piece although asked to stream.
                    if (plain.size() + piece.size() > stream::kMaxStreamBytes) {
                        return false;
                    }
                    plain.append(piece);
                    last_progress = std::chrono::steady_clock::now();
                    return true;
                }
                const bool ok = chat.feed(piece);
                if (chat.progressed()) {
                    last_progress = std::chrono::steady_clock::now();
                    if (watch.on_progress) {
                        watch.on_progress(chat.progress());
                    }
                }
                return ok;
            };
        }
        transfer.keep_going = [&] {
            if (watch.keep_going && !watch.keep_going()) {
                stopped = true;
                return false;
            }
            if (streamed && std::chrono::steady_clock::now() - last_progress >= limit) {
                stalled = true;
                return false;
            }
            return true;
        };
        auto error = http::perform(request, response, transfer);
        if (streamed) {
            response.body = std::move(plain);
        }
        if (error) {
            if (stopped) {
                return fail(std::string(kStopped), ErrorKind::Stopped);
            }
            if (stalled) {
                return fail(std::string(kStalledHead) + std::to_string(limit.count()) + " s", ErrorKind::Stalled);
            }
            if (error->kind == ErrorKind::Stopped) {
                // The answer broke a limit or its shape; the stream says which.
                auto finished = chat.finish();
                return fail(finished ? std::string("The answer is larger than any answer asked for")
                                     : finished.error());
            }
            if (streamed && response.content_type == "text/event-stream") {
                return fail("The answer ended before it was complete: " + error->text, error->kind);
            }
            return fail(endpoint_ ? endpoint_failure(*error, timeout_)
                                  : "Chat completion request failed: " + error->text,
                        error->kind);
        }
        // Remembered only for a model server of the user's: the built-in one speaks both.
        if (streamed && refusal_names(response, {"stream"})) {
            if (endpoint_) {
                no_streaming().add(api_base_);
            }
            streamed = false;
            continue;
        }
        if (with_schema && refusal_names(response, {"schema", "response_format", "grammar"})) {
            if (endpoint_) {
                no_schema().add(api_base_);
            }
            with_schema = false;
            continue;
        }
        if (endpoint_ && response.status == 429 && response.retry_after) {
            if (attempt == 0 && *response.retry_after <= kRetryWithinRequestSeconds) {
                std::this_thread::sleep_for(std::chrono::seconds(*response.retry_after));
                continue;
            }
            backoff().wait(api_base_, *response.retry_after);
        }
        if (!succeeded(response)) {
            if (endpoint_) {
                return fail_with_status(response, endpoint_refusal(response, key != nullptr, false));
            }
            return fail_with_status(response, "Chat completion failed with status: " + status_text(response));
        }
        if (streamed && response.content_type == "text/event-stream") {
            return chat.finish();
        }
        if (streamed && endpoint_) {
            // Asked to stream, it answered in one piece: it is not asked to stream again, and gets the generous
            // limit of a whole answer instead.
            no_streaming().add(api_base_);
        }
        auto contents = parse_chat_response(response.body);
        if (!contents) {
            return fail("Failed to parse chat response: " + contents.error());
        }
        if (contents->empty()) {
            return fail("No response choices returned");
        }
        return std::move(contents->front());
    }
}

Result<std::size_t> LlamaServerClient::count_prompt_tokens(const std::vector<Message>& messages) const
{
    if (endpoint_ && no_token_count().contains(api_base_)) {
        return fail("The model server does not count tokens");
    }
    nlohmann::ordered_json request;
    request["messages"] = nlohmann::ordered_json::array();
    std::string joined;
    for (const auto& message : messages) {
        request["messages"].push_back({{"role", message.role}, {"content", message.content}});
        joined += message.content;
        joined += '\n';
    }
    const auto dump = [](const nlohmann::ordered_json& json) {
        return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string* key = api_key_ ? &*api_key_ : nullptr;
    const std::string body = dump(request);
    if (http::Response response;
        !http::perform(request_to(api_base_ + "/chat/completions/input_tokens", &body, key, stall_limit(), endpoint_),
                       response) &&
        succeeded(response)) {
        auto json = parse_strict_json(response.body);
        if (json && json->is_object() && json->contains("input_tokens") &&
            (*json)["input_tokens"].is_number_unsigned()) {
            return (*json)["input_tokens"].get<std::size_t>();
        }
    }
    nlohmann::ordered_json tokenize;
    tokenize["content"] = joined;
    const std::string tokenize_body = dump(tokenize);
    // llama-server keeps /tokenize beside /v1, not under it.
    std::string origin = api_base_;
    if (origin.ends_with("/v1")) {
        origin.resize(origin.size() - 3);
    }
    http::Response response;
    if (auto error =
            http::perform(request_to(origin + "/tokenize", &tokenize_body, key, stall_limit(), endpoint_), response)) {
        return fail("Token count request failed: " + error->text, error->kind);
    }
    if (!succeeded(response)) {
        if (endpoint_ && (response.status == 404 || response.status == 405)) {
            no_token_count().add(api_base_);
        }
        return fail_with_status(response, "Token count failed with status: " + status_text(response));
    }
    auto json = parse_strict_json(response.body);
    if (!json || !json->is_object() || !json->contains("tokens") || !(*json)["tokens"].is_array()) {
        return fail("Failed to parse token count response");
    }
    return (*json)["tokens"].size() + kTemplateAllowance;
}

Result<std::vector<std::string>> LlamaServerClient::list_models() const
{
    const std::string* key = api_key_ ? &*api_key_ : nullptr;
    http::Response response;
    if (auto error = http::perform(
            request_to(api_base_ + "/models", nullptr, key, std::min(timeout_, std::chrono::seconds(30)), endpoint_),
            response)) {
        return fail(endpoint_ ? endpoint_failure(*error, timeout_) : "Model list request failed: " + error->text,
                    error->kind);
    }
    if (!succeeded(response)) {
        return fail_with_status(response, endpoint_refusal(response, key != nullptr, true));
    }
    auto json = parse_strict_json(response.body);
    if (!json) {
        return fail("The model server's list of models is not JSON");
    }
    auto data = field(*json, "data");
    if (!data || !(*data)->is_array()) {
        return fail("The model server's list of models has no \"data\" list");
    }
    std::vector<std::string> ids;
    for (const auto& entry : **data) {
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) {
            ids.push_back(entry["id"].get<std::string>());
        }
    }
    return ids;
}

Result<void> LlamaServerClient::check_chat() const
{
    nlohmann::ordered_json request;
    if (!model_.empty()) {
        request["model"] = model_;
    }
    request["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Reply with the word OK."}}});
    request["max_tokens"] = 16;
    const std::string body = request.dump();
    const std::string* key = api_key_ ? &*api_key_ : nullptr;
    http::Response response;
    const auto limit = std::min(timeout_, std::chrono::seconds(300));
    if (auto error =
            http::perform(request_to(api_base_ + "/chat/completions", &body, key, limit, endpoint_), response)) {
        return fail(endpoint_ ? endpoint_failure(*error, limit) : "Chat completion request failed: " + error->text,
                    error->kind);
    }
    if (!succeeded(response)) {
        return fail_with_status(response, endpoint_refusal(response, key != nullptr, true));
    }
    auto contents = parse_chat_response(response.body);
    if (!contents) {
        return fail("The model server's answer has another shape: " + loggable_error(contents.error()));
    }
    if (contents->empty()) {
        return fail("The model server's answer has no choices");
    }
    return {};
}

Result<std::string> summarize_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                      std::string_view file_extension, std::string_view content_type,
                                      std::uint64_t file_size, const std::optional<std::string>& content,
                                      const RequestWatch& watch)
{
    std::optional<std::string> text;
    if (content && !content->empty()) {
        text = prompts::cut_text(*content, prompts::kMaxContentChars);
    }
    auto messages = fit_prompt(
        client,
        [&](const std::optional<std::string>& cut) {
            return prompts::summary_messages(file_name, file_extension, content_type, file_size, cut);
        },
        text);
    log::line("Sending summarization request to Llama server");
    auto answer = client.chat_completion(messages, watch);
    if (!answer) {
        return answer;
    }
    auto parsed = parse_summary_response(*answer);
    if (parsed) {
        log::line_or_debug("Summary keywords: " + std::to_string(parsed->keywords.size()) + " keywords",
                           "Summary keywords: " + quoted_list(parsed->keywords));
        return std::string(trim(parsed->summary));
    }
    log::line_or_debug("Failed to parse JSON response: " + loggable_error(parsed.error()) +
                           ", falling back to raw text",
                       "Failed to parse JSON response: " + parsed.error() + ", falling back to raw text");
    return strip_raw_answer(*answer);
}

Result<std::string> categorize_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                       std::string_view file_extension, std::string_view summary,
                                       const std::vector<std::string>& categories, std::string_view user_profile,
                                       const RequestWatch& watch, const CategoryGuidance& guidance)
{
    // The summary is the model's own answer: long noise from a model is cut like a long text.
    auto messages = fit_category_prompt(client, file_name, file_extension, std::string(summary), categories,
                                        user_profile, guidance);
    // The user message holds the summary and the user's profile: shown only in debug mode.
    log::line_or_debug("Sending categorization request to Llama server",
                       "Sending categorization request to Llama server " + json_literal(messages[1].content));
    const std::string schema = prompts::category_schema(categories);
    auto answer = client.chat_completion(messages, watch, &schema);
    if (!answer) {
        return answer;
    }

    std::string compared;
    std::optional<std::string> reason;
    auto parsed = parse_category_response(*answer);
    if (parsed) {
        compared = std::string(trim(parsed->category));
        reason = std::move(parsed->reason);
        log::line("categories: " + quoted_list(categories));
    } else {
        log::line_or_debug("Failed to parse JSON response: " + loggable_error(parsed.error()) +
                               ", falling back to raw text",
                           "Failed to parse JSON response: " + parsed.error() + ", falling back to raw text");
        compared = strip_raw_answer(*answer);
    }
    for (const auto& category : categories) {
        if (ascii_lower(compared) == ascii_lower(category)) {
            if (reason) {
                log::debug_line("Category reason: " + *reason);
            }
            return category;
        }
    }
    return fail("AI response '" + compared + "' not in available categories");
}

std::string loggable_error(std::string_view error)
{
    // The answer the model gave is quoted whole in this error; it may repeat the document.
    constexpr std::string_view kAnswerHead = "AI response '";
    constexpr std::string_view kAnswerTail = "' not in available categories";
    if (error.starts_with(kAnswerHead) && error.ends_with(kAnswerTail)) {
        return "AI response not in available categories";
    }
    // The JSON reader's description ends with the text it had just read, which can be a whole answer.
    if (const auto cut = error.find("; last read: "); cut != std::string_view::npos) {
        return std::string(error.substr(0, cut));
    }
    return std::string(error);
}

} // namespace zenfold::ai
