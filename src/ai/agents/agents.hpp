#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace zenfold::ai {

// One message of a chat with the inference server.
struct Message
{
    std::string role; // "system" or "user" in requests
    std::string content;
};

// A model server the user runs elsewhere that speaks the OpenAI chat API (Ollama, LM Studio, vLLM, a shared
// llama-server): its address as configured, the model to ask, and the key it wants, if any.
struct Endpoint
{
    std::string url;
    std::string model;
    std::optional<std::string> api_key;
    // The limit of one request, the same as the built-in engine's by default.
    std::chrono::seconds timeout{300};
};

// The canonical form of a model server's address, the one its key is kept under: scheme and host in lower case,
// no trailing "/", and "/v1" at the end of the path (added when missing, so "http://host:11434" and
// "http://host:11434/v1/" are the same server). Refused, as "Invalid model server address: {reason}": anything
// but http and https, no host, a user name or password in the address (a key belongs in the key field), a query
// or a fragment.
Result<std::string> canonical_endpoint_url(std::string_view url);

// The HTTP client of an inference server: the built-in one on 127.0.0.1:{port}, or a model server of the
// user's. Every request has a total limit of 300 seconds. The calls block the calling thread for the whole
// exchange (run them on the pool for blocking work, never on the event loop); independent clients may run at
// once.
class LlamaServerClient
{
public:
    // Fails with "Failed to create HTTP client" when the HTTP library cannot be set up.
    static Result<LlamaServerClient> create(std::uint16_t port);
    // A client of a model server: the address must be valid (canonical_endpoint_url). Plain HTTP reaches only
    // loopback and private addresses, checked on the address connected to; HTTPS is verified against the
    // system's certificates; redirects are not followed.
    static Result<LlamaServerClient> for_endpoint(const Endpoint& endpoint);

    // The built-in server's origin ("http://127.0.0.1:{port}"), or the model server's canonical address.
    const std::string& base_url() const { return base_url_; }

    // GET /health: whether the server says its status is "ok". A model server of the user's has no such
    // route in common: it counts as healthy, and its requests report its faults.
    Result<bool> health_check() const;
    // The health check, then POST /v1/chat/completions: the text of the first answer, unchanged.
    Result<std::string> chat_completion(const std::vector<Message>& messages) const;
    // How many tokens the server makes of these messages as a chat prompt, counted by the server itself
    // (POST /v1/chat/completions/input_tokens; on a server without it, POST /tokenize of the texts plus an
    // allowance for the chat template).
    Result<std::size_t> count_prompt_tokens(const std::vector<Message>& messages) const;
    // GET /v1/models: the ids of the models the server offers, in its order.
    Result<std::vector<std::string>> list_models() const;
    // One short chat request, to show that the model answers at all.
    Result<void> check_chat() const;

private:
    LlamaServerClient(std::string base_url, std::string api_base)
        : base_url_(std::move(base_url)), api_base_(std::move(api_base))
    {}
    // Where /health and /tokenize live, and where the /v1 routes live.
    std::string base_url_;
    std::string api_base_;
    bool endpoint_ = false;
    std::string model_ = "local-model";
    std::optional<std::string> api_key_;
    std::chrono::seconds timeout_{300};
};

// A short summary of a file from its details and its extracted text (none or empty: the model sees null).
Result<std::string> summarize_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                      std::string_view file_extension, std::string_view content_type,
                                      std::uint64_t file_size, const std::optional<std::string>& content);

// A filing the user corrected: `file_name` was put in `wrong` and belongs in `right`; `summary` is the model's
// summary of it (may be empty).
struct CategoryExample
{
    std::string file_name;
    std::string summary;
    std::string right;
    std::string wrong;
};

// What the user has told about the categories besides their names: a one-line description per category, and
// the corrections they made, newest first. Both are optional parts of the category prompt: when the prompt would
// not fit the slot, the oldest examples go first, then the descriptions, and only then is the summary cut.
struct CategoryGuidance
{
    std::map<std::string, std::string> hints;
    std::vector<CategoryExample> examples;

    bool empty() const { return hints.empty() && examples.empty(); }
};

// One of `categories`, spelled as configured, for a file and its summary; `user_profile` is the user's name and
// self-description joined by ", ".
Result<std::string> categorize_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                       std::string_view file_extension, std::string_view summary,
                                       const std::vector<std::string>& categories, std::string_view user_profile,
                                       const CategoryGuidance& guidance = {});

// Whether an error of the two calls above says that a model server of the user's is still loading its model (it
// answered 503 Service Unavailable, as llama-server does until its model is loaded): worth asking again shortly.
bool model_server_loading(std::string_view error);

// An error of the two calls above as the log may show it outside debug mode: without the model's answer or the
// JSON reader's quote of it, which can repeat the document.
std::string loggable_error(std::string_view error);

// The prompts and the pieces the two questions are built from; public so they can be checked on their own.
namespace prompts {

extern const std::string_view kSummarySystem;
extern const std::string_view kSummaryUserTemplate;
extern const std::string_view kCategorySystem;
extern const std::string_view kCategoryUserTemplate;

// The longest extracted text, in characters, put into the summary prompt; longer text is cut and "..." added.
// Characters do not bound tokens (3,000 characters are about 550 tokens of English but 6,800 of emoji), so the
// text is then cut further by the server's own token count until the prompt fits kPromptTokens.
inline constexpr std::size_t kMaxContentChars = 3000;

// The context one request gets on the server (one slot's share), and the longest answer asked for: a prompt
// may use what is left.
inline constexpr std::size_t kContextTokens = 2048;
inline constexpr std::size_t kMaxAnswerTokens = 300;
inline constexpr std::size_t kPromptTokens = kContextTokens - kMaxAnswerTokens;

// Text with its last characters removed so that it holds at most `max_chars` characters (UTF-8), "..." added
// when anything was removed.
std::string cut_text(const std::string& text, std::size_t max_chars);

// "- Content: null", or "- Content: " and the (cut) text as a JSON string literal.
std::string content_line(const std::optional<std::string>& content);
std::vector<Message> summary_messages(std::string_view file_name, std::string_view file_extension,
                                      std::string_view content_type, std::uint64_t file_size,
                                      const std::optional<std::string>& content);
// The most corrections put into one category prompt, and the longest summary of one, in characters.
inline constexpr std::size_t kMaxExamples = 20;
inline constexpr std::size_t kMaxExampleSummaryChars = 160;

// The category question. The guidance goes into the system message after the category list: the descriptions of
// listed categories (in list order), then up to kMaxExamples examples whose categories are both listed, each
// "- \"{file name}\" ({summary}): belongs in {right}, not {wrong}" with the name and the (cut) summary as JSON
// string literals, so no file name can break out of its line.
std::vector<Message> category_messages(std::string_view file_name, std::string_view file_extension,
                                       std::string_view summary, const std::vector<std::string>& categories,
                                       std::string_view user_profile, const CategoryGuidance& guidance = {});

} // namespace prompts

} // namespace zenfold::ai
