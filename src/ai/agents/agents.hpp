#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace zenfold {
class AppHandle;
}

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
    // The limit of a request to a server that cannot stream its answers. Streamed answers have no such limit:
    // they end when the server stops making progress (stall_limit()).
    std::chrono::seconds timeout{1800};
};

// How far one request has come, as the server reports it while it works.
struct RequestProgress
{
    // The prompt's length in the server's tokens, and how many of them it has read (cached ones included); 0
    // until the server says.
    std::size_t prompt_tokens = 0;
    std::size_t prompt_done = 0;
    // Pieces of the answer received so far (about one token each).
    std::size_t generated = 0;
    // The server's measured speeds for this request, once it reports them (llama-server does at the end).
    std::optional<double> prompt_per_second;
    std::optional<double> generated_per_second;
};

// What the caller of a request can watch and say while it runs.
struct RequestWatch
{
    // Polled about once a second; false stops the request at once ("The request was stopped").
    std::function<bool()> keep_going;
    // Called whenever the answer moves on: prompt read, a token received, the end.
    std::function<void(const RequestProgress&)> on_progress;
};

// A request is given up when the server has made no progress (no prompt progress and no token) for this long:
// 120 s, or ZENFOLD_STALL_SECONDS when set (tests shorten it). Never because a slow machine is slow.
std::chrono::seconds stall_limit();

// The connection to a model server of the user's must stand within this time.
inline constexpr std::chrono::seconds kConnectLimit{10};

// The canonical form of a model server's address, the one its key is kept under: scheme and host in lower case,
// no trailing "/", and "/v1" at the end of the path (added when missing, so "http://host:11434" and
// "http://host:11434/v1/" are the same server). Refused, as "Invalid model server address: {reason}": anything
// but http and https, no host, a user name or password in the address (a key belongs in the key field), a query
// or a fragment.
Result<std::string> canonical_endpoint_url(std::string_view url);

// What the clients of one application learn about servers for the rest of the session: a model server that asked
// to wait (429 with a long Retry-After) gets no request before that time; one that cannot count tokens, stream or
// take a schema is not asked to again.
class InferenceState;

// The application's one InferenceState, made on first use.
std::shared_ptr<InferenceState> inference_state(const AppHandle& app);

// The HTTP client of an inference server: the built-in one on 127.0.0.1:{port}, or a model server of the
// user's. Chat answers are streamed and end when the server stops making progress (stall_limit()), its process
// ends or the caller says so; short requests have a limit of their own. The calls block the calling thread for
// the whole exchange (run them on the pool for blocking work, never on the event loop); independent clients may
// run at once.
class LlamaServerClient
{
public:
    // The built-in server, with the key it was started with (sent with every request but /health).
    // Fails with "Failed to create HTTP client" when the HTTP library cannot be set up.
    // `state` is what the application's clients have learnt about servers (inference_state()); none gives the
    // client and its copies a state of their own.
    static Result<LlamaServerClient> create(std::uint16_t port, std::string api_key = {},
                                            std::shared_ptr<InferenceState> state = nullptr);
    // A client of a model server: the address must be valid (canonical_endpoint_url). Plain HTTP reaches only
    // loopback and private addresses, checked on the address connected to; HTTPS is verified against the
    // system's certificates; redirects are not followed.
    static Result<LlamaServerClient> for_endpoint(const Endpoint& endpoint,
                                                  std::shared_ptr<InferenceState> state = nullptr);

    // The built-in server's origin ("http://127.0.0.1:{port}"), or the model server's canonical address.
    const std::string& base_url() const { return base_url_; }

    // GET /health: whether the server says its status is "ok". A model server of the user's has no such
    // route in common: it counts as healthy, and its requests report its faults. The watch's keep_going ends the
    // check within about a second even while the server sends nothing ("The request was stopped").
    Result<bool> health_check(const RequestWatch& watch = {}) const;
    // The health check, then POST /v1/chat/completions, streamed: the text of the first answer, unchanged.
    // `json_schema`, when given, asks for an answer of that shape (response_format json_schema); a server that
    // refuses schemas is asked again without, and not sent one again in this session.
    Result<std::string> chat_completion(const std::vector<Message>& messages, const RequestWatch& watch = {},
                                        const std::string* json_schema = nullptr) const;
    // How many tokens the server makes of these messages as a chat prompt, counted by the server itself
    // (POST /v1/chat/completions/input_tokens; on a server without it, POST /tokenize of the texts plus an
    // allowance for the chat template).
    Result<std::size_t> count_prompt_tokens(const std::vector<Message>& messages) const;
    // GET /v1/models: the ids of the models the server offers, in its order.
    Result<std::vector<std::string>> list_models() const;
    // One short chat request, to show that the model answers at all.
    Result<void> check_chat() const;

private:
    LlamaServerClient(std::string base_url, std::string api_base, std::shared_ptr<InferenceState> state);
    // Where /health and /tokenize live, and where the /v1 routes live.
    std::string base_url_;
    std::string api_base_;
    bool endpoint_ = false;
    std::string model_ = "local-model";
    std::optional<std::string> api_key_;
    std::chrono::seconds timeout_{1800};
    std::shared_ptr<InferenceState> state_;
};

// Cuts a file's extracted text to what the summary prompt can use (one character more, so the prompt still sees
// that the text goes on): a file waiting for the model holds kilobytes, not a mebibyte.
void keep_what_the_prompt_uses(std::string& content);

// A short summary of a file from its details and its extracted text (none or empty: the model sees null).
Result<std::string> summarize_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                      std::string_view file_extension, std::string_view content_type,
                                      std::uint64_t file_size, const std::optional<std::string>& content,
                                      const RequestWatch& watch = {});

// A filing the user corrected: `file_name` was put in `wrong` and belongs in `right`; `summary` is the model's
// summary of it (may be empty).
struct CategoryExample
{
    std::string file_name;
    std::string summary;
    std::string right;
    std::string wrong;
};

// A name the user gave a file instead of the one proposed: `original_name` is the name it came with, `name` the
// user's, `summary` the model's summary of it (may be empty).
struct NameExample
{
    std::string original_name;
    std::string name;
    std::string summary;
};

// What the user has told about the categories besides their names: a one-line description per category, and
// the corrections they made, newest first. Both are optional parts of the category prompt: when the prompt would
// not fit the slot, the oldest examples go first, then the descriptions, and only then is the summary cut.
// With `ask_name` the question also asks for a clear name for the file ("YYYY-MM-DD Who What"), told the first
// date found in the document's text and the names the user gave files, newest first; those examples are optional
// like the corrections and go with them, the oldest first.
struct CategoryGuidance
{
    std::map<std::string, std::string> hints;
    std::vector<CategoryExample> examples;
    bool ask_name = false;
    std::optional<std::string> document_date;
    std::vector<NameExample> name_examples;

    bool empty() const { return hints.empty() && examples.empty() && name_examples.empty(); }
};

// The category for a file and, when it was asked for, the name the model proposes: untrusted text, none when the
// answer had none.
struct CategoryAnswer
{
    std::string category;
    std::optional<std::string> name;
};

// One of `categories`, spelled as configured, for a file and its summary; `user_profile` is the user's name and
// self-description joined by ", ". The answer is asked for with a JSON schema whose category is one of the
// list, so a model can only name a real one.
Result<std::string> categorize_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                       std::string_view file_extension, std::string_view summary,
                                       const std::vector<std::string>& categories, std::string_view user_profile,
                                       const RequestWatch& watch = {}, const CategoryGuidance& guidance = {});

// categorize_with_ai that also gives the proposed name when the guidance asks for one: still one request.
Result<CategoryAnswer> categorize_and_name_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                                   std::string_view file_extension, std::string_view summary,
                                                   const std::vector<std::string>& categories,
                                                   std::string_view user_profile, const RequestWatch& watch = {},
                                                   const CategoryGuidance& guidance = {});

// The errors of the calls above carry their kind: ErrorKind::Stalled when the request was given up because the
// server stopped making progress, Stopped when the caller stopped it, Status (with the status) when the server
// answered with one that is not success, Timeout, Unreachable and NotAllowed when no answer came.

// Whether a failed request says that the server is still loading its model (it answered 503 Service Unavailable,
// as llama-server does until its model is loaded): worth asking again shortly.
template <typename T> bool model_server_loading(const Result<T>& failed)
{
    return !failed && failed.error_kind() == ErrorKind::Status && failed.error_status() == 503;
}

// An error of the two calls above as the log may show it outside debug mode: without the model's answer or the
// JSON reader's quote of it, which can repeat the document.
std::string loggable_error(std::string_view error);

// The prompts and the pieces the two questions are built from; public so they can be checked on their own.
namespace prompts {

extern const std::string_view kSummarySystem;
extern const std::string_view kSummaryUserTemplate;
extern const std::string_view kCategorySystem;
extern const std::string_view kCategoryUserTemplate;

// The schema of the category answer: an object with "category", one of `categories`, and "reason", a string
// of at most kMaxReasonChars characters; nothing else. With `with_name`, also "name", a string of at most
// kMaxProposedNameChars characters, between the two, and the reason shorter, so that the whole answer still fits
// kMaxAnswerTokens.
inline constexpr std::size_t kMaxReasonChars = 200;
inline constexpr std::size_t kMaxProposedNameChars = 80;
inline constexpr std::size_t kMaxReasonCharsWithName = 120;
std::string category_schema(const std::vector<std::string>& categories, bool with_name = false);

// The naming part of the category question, used with CategoryGuidance::ask_name.
extern const std::string_view kNamingInstructions;
// The most name examples put into one category prompt.
inline constexpr std::size_t kMaxNameExamples = 10;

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
