/*
 * Talks to a model server over HTTP, either the built-in one on loopback or one of the user's:
 * health, chat, token counts, the list of models and a trial request. create and for_endpoint set
 * the addresses, key, timeout and the endpoint_ flag on which the other methods branch.
 * chat_completion passes the health check and the back-off first, then repeats the request with
 * less for as long as the server refuses a part of it. What is learnt on the way goes into
 * InferenceState under the server's api_base_, and clients given the same state share it. Its
 * parts lock themselves, so callers take no lock.
 */
#include "ai/agents/agents.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/agents/chat_steps.hpp"
#include "ai/agents/detail.hpp"
#include "ai/http/http.hpp"
#include "lib/app_handle.hpp"
#include "lib/environment.hpp"
#include "lib/http_status.hpp"
#include "lib/strict_json.hpp"

namespace zenfold::ai {
namespace {

using detail::field;
using detail::kTemplateAllowance;
using detail::parse_chat_response;
using detail::string_field;

// A health check is answered at once by a server that runs; one that does not answer within this is not running.
constexpr std::chrono::seconds kHealthTimeout{30};

std::string status_text(const http::Response& response)
{
    return http_status_text(response.status);
}

// A model server of the user's is reached under its own rules; the built-in server on loopback.
http::Request request_to(std::string url, const std::string* body, const std::string* bearer,
                         std::chrono::seconds timeout, bool endpoint)
{
    // Body and key are passed on as pointers, so the strings have to stay alive until the transfer
    // is over. The callers keep the body in a local for that reason.
    http::Request request;
    request.url = std::move(url);
    request.body = body;
    request.bearer = bearer;
    request.timeout = timeout;
    request.reach = endpoint ? http::Reach::ModelServer : http::Reach::Loopback;
    return request;
}

// When a model server answered 429 with a Retry-After, no request goes to it before that time has passed: the
// files meanwhile go straight to the keyword rules.
class Backoff
{
public:
    // Gives the seconds still to wait, or nothing when requests may go out. An entry whose time
    // has passed is removed when it is looked up.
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
        // Rounded up: with 1.2 s left the answer is 2, so whoever waits that long does not come
        // too early, and a wait still running is never shown as 0.
        return std::chrono::ceil<std::chrono::seconds>(it->second - now).count();
    }
    void wait(const std::string& server, long seconds)
    {
        std::lock_guard lock(mutex_);
        // A newer wait replaces the older one, even if it ends sooner. The steady clock keeps the
        // end in place when the system time is changed.
        until_[server] = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> until_;
};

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
        // Adding a server twice changes nothing, so two clients may find out the same thing at the
        // same time.
        servers_.insert(server);
    }

private:
    std::mutex mutex_;
    std::set<std::string> servers_;
};

} // namespace

// What the clients of one application learn about servers for the rest of the session. Each part guards itself.
class InferenceState
{
public:
    // Filled by chat_completion when the server asks for a longer wait, and looked at before the
    // next request is built.
    Backoff backoff;
    // Most model servers other than llama-server count no tokens.
    ServerSet no_token_count;
    // A server that refused a streamed request or a schema once is asked without them.
    ServerSet no_streaming;
    ServerSet no_schema;
};

// Hand the result to create or for_endpoint. Clients made with it know of each other's waits and
// refusals; a client made with a null state learns for itself alone.
std::shared_ptr<InferenceState> inference_state(const AppHandle& app)
{
    return app.state_or_emplace<InferenceState>();
}

// A null state is replaced by a fresh one, so the methods can use state_ without a check.
LlamaServerClient::LlamaServerClient(std::string base_url, std::string api_base, std::shared_ptr<InferenceState> state)
    : base_url_(std::move(base_url)), api_base_(std::move(api_base)),
      state_(state ? std::move(state) : std::make_shared<InferenceState>())
{}

Result<LlamaServerClient> LlamaServerClient::create(std::uint16_t port, std::string api_key,
                                                    std::shared_ptr<InferenceState> state)
{
    if (!http::ready()) {
        return fail("Failed to create HTTP client");
    }
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::string api = origin + "/v1";
    LlamaServerClient client(std::move(origin), std::move(api), std::move(state));
    // An empty key is left unset. The other methods ask only whether there is a key, and an empty
    // one would make a 401 read as a refused key instead of a missing one.
    if (!api_key.empty()) {
        client.api_key_ = std::move(api_key);
    }
    return client;
}

Result<LlamaServerClient> LlamaServerClient::for_endpoint(const Endpoint& endpoint,
                                                          std::shared_ptr<InferenceState> state)
{
    auto url = canonical_endpoint_url(endpoint.url);
    if (!url) {
        return fail(url);
    }
    if (!http::ready()) {
        return fail("Failed to create HTTP client");
    }
    // One address serves as both base and API base: health_check asks nothing of such a server, so
    // no separate origin is needed. This address is also the name under which the shared state
    // remembers the server.
    LlamaServerClient client(*url, *url, std::move(state));
    client.endpoint_ = true;
    client.model_ = endpoint.model;
    // An empty key counts as none, as in create.
    if (endpoint.api_key && !endpoint.api_key->empty()) {
        client.api_key_ = endpoint.api_key;
    }
    client.timeout_ = endpoint.timeout;
    return client;
}

Result<bool> LlamaServerClient::health_check(const RequestWatch& watch) const
{
    // /health is llama-server's own path, which other servers need not have. A server that is down
    // shows itself in the request that follows.
    if (endpoint_) {
        return true;
    }
    http::Response response;
    // A server that hangs (paused, swapping) accepts the connection and says nothing: the caller's order must
    // still end the check, not the time limit.
    http::Watch transfer;
    transfer.keep_going = watch.keep_going;
    if (auto error = http::perform(request_to(base_url_ + "/health", nullptr, nullptr, kHealthTimeout, false), response,
                                   transfer)) {
        // The stop is reported as the caller's only if the caller gave a keep_going; otherwise it
        // is a failed check like any other.
        if (watch.keep_going && error->kind == ErrorKind::Stopped) {
            return fail(std::string(chat::kStopped), ErrorKind::Stopped);
        }
        return fail("Health check request failed: " + error->text, error->kind);
    }
    if (!chat::succeeded(response)) {
        // llama-server answers 503 while it loads its model. That comes back as a failure with its
        // status, not as false, so a caller can tell it from a server that cannot be reached.
        return chat::fail_with_status(response, "Health check failed with status: " + status_text(response));
    }
    auto json = parse_strict_json(response.body);
    if (!json) {
        return fail("Failed to parse health response: ", json);
    }
    auto status = string_field(*json, "status");
    if (!status) {
        return fail("Failed to parse health response: ", status);
    }
    // Any other word gives false, not an error. A missing status has failed above.
    return *status == "ok";
}

// How long a server may be silent: the environment's value if it is a whole number above 0, else
// 120 s. "90" gives 90, while "90s", "0", "-5" and an empty value give 120. It is read anew on
// each call.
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
    // For the built-in server this costs one request before each chat; for an endpoint it returns
    // true at once.
    auto healthy = health_check(watch);
    if (!healthy) {
        return fail(healthy);
    }
    if (!*healthy) {
        return fail("Llama server is not healthy");
    }
    if (endpoint_) {
        // While the wait runs, the call fails without sending anything.
        if (auto wait = state_->backoff.remaining_seconds(api_base_)) {
            return fail("The model server asked to wait; " + std::to_string(*wait) + " s left");
        }
    }
    // The first attempt leaves out what this server is known to refuse. Only endpoints are ever
    // added to the two sets, so looking up no_schema without testing endpoint_ gives the built-in
    // server its schema all the same.
    chat::Shape shape{!(endpoint_ && state_->no_streaming.contains(api_base_)),
                      json_schema != nullptr && !state_->no_schema.contains(api_base_)};
    // A model server of the user's is sent the model as chosen, none when none was (servers that need one say so).
    // Only llama-server is asked to report how far it has read a long prompt.
    const chat::BodyFor body_for{!endpoint_ || !model_.empty() ? &model_ : nullptr, !endpoint_, json_schema};
    // Points into this client's own key; null means that none is sent.
    const std::string* key = api_key_ ? &*api_key_ : nullptr;
    // Read once, so that all attempts and the error text name the same limit.
    const auto limit = stall_limit();
    // The loop has no bound of its own but ends. Each refusal clears a flag in the shape, and the
    // wait is granted only on attempt 0, so four requests are the most: one before the wait, one
    // refused for streaming, one for the schema, and the last.
    for (int attempt = 0;; ++attempt) {
        // Built anew for each attempt, because the shape may have changed.
        const std::string body = chat::request_body(messages, shape, body_for);
        chat::Exchange done = chat::exchange(
            request_to(api_base_ + "/chat/completions", &body, key, timeout_, endpoint_), shape, watch, limit);
        // A broken transfer ends the call; only an answer that came can lead to another attempt.
        if (done.error) {
            return chat::transfer_failure(done, endpoint_, timeout_, limit);
        }
        // What a server refuses is remembered only for a model server of the user's: the built-in one speaks both.
        switch (chat::next_step(done.response, shape, endpoint_, attempt)) {
        case chat::Next::WithoutStreaming:
            if (endpoint_) {
                state_->no_streaming.add(api_base_);
            }
            shape.streamed = false;
            // `continue` goes on with the loop, while the `break` of the later cases only leaves
            // the switch and leads on to answer_of.
            continue;
        case chat::Next::WithoutSchema:
            if (endpoint_) {
                state_->no_schema.add(api_base_);
            }
            shape.with_schema = false;
            continue;
        case chat::Next::WaitThenAgain:
            // next_step picks this case only when retry_after is set and no more than
            // kRetryWithinRequestSeconds, so the value is there and the sleep is short.
            std::this_thread::sleep_for(std::chrono::seconds(*done.response.retry_after));
            continue;
        case chat::Next::BackOff:
            // Noted before answer_of runs, which then turns this same 429 into the failure the
            // caller sees.
            state_->backoff.wait(api_base_, *done.response.retry_after);
            break;
        case chat::Next::Answer:
            break;
        }
        if (endpoint_ && shape.streamed && chat::succeeded(done.response) && !done.as_events()) {
            // Asked to stream, it answered in one piece: it is not asked to stream again, and gets the generous
            // limit of a whole answer instead.
            state_->no_streaming.add(api_base_);
        }
        // Also reached with a refusal that no further attempt could help; answer_of puts it into
        // words.
        return chat::answer_of(done, shape, endpoint_, key != nullptr);
    }
}

// Asks for the count of the whole chat first, and if that gives no usable number, has the plain
// text cut into tokens and counts those. Only the second way failing is an error.
Result<std::size_t> LlamaServerClient::count_prompt_tokens(const std::vector<Message>& messages) const
{
    if (endpoint_ && state_->no_token_count.contains(api_base_)) {
        return fail("The model server does not count tokens");
    }
    nlohmann::ordered_json request;
    request["messages"] = nlohmann::ordered_json::array();
    std::string joined;
    for (const auto& message : messages) {
        request["messages"].push_back({{"role", message.role}, {"content", message.content}});
        // The text for the second way: the contents alone, each followed by a line feed, without
        // the roles.
        joined += message.content;
        joined += '\n';
    }
    const auto dump = [](const nlohmann::ordered_json& json) {
        return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string* key = api_key_ ? &*api_key_ : nullptr;
    const std::string body = dump(request);
    // The error of this transfer is dropped on purpose: whatever goes wrong here, /tokenize is
    // tried next.
    if (http::Response response;
        !http::perform(request_to(api_base_ + "/chat/completions/input_tokens", &body, key, stall_limit(), endpoint_),
                       response) &&
        chat::succeeded(response)) {
        auto json = parse_strict_json(response.body);
        // Only an unsigned whole number is taken; -1, 12.5 or a text leads on to /tokenize.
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
    if (!chat::succeeded(response)) {
        // Only these two say that the path is not there. A 401 or a 500 may pass, so after those
        // the server is asked again next time.
        if (endpoint_ && (response.status == 404 || response.status == 405)) {
            state_->no_token_count.add(api_base_);
        }
        return chat::fail_with_status(response, "Token count failed with status: " + status_text(response));
    }
    auto json = parse_strict_json(response.body);
    if (!json || !json->is_object() || !json->contains("tokens") || !(*json)["tokens"].is_array()) {
        return fail("Failed to parse token count response");
    }
    // /tokenize saw neither the roles nor the marks of the chat template, so an allowance is
    // added. The result is an estimate, unlike the number returned above.
    return (*json)["tokens"].size() + kTemplateAllowance;
}

Result<std::vector<std::string>> LlamaServerClient::list_models() const
{
    const std::string* key = api_key_ ? &*api_key_ : nullptr;
    http::Response response;
    if (auto error = http::perform(
            request_to(api_base_ + "/models", nullptr, key, std::min(timeout_, std::chrono::seconds(30)), endpoint_),
            response)) {
        return fail(endpoint_ ? chat::endpoint_failure(*error, timeout_) : "Model list request failed: " + error->text,
                    error->kind);
    }
    if (!chat::succeeded(response)) {
        return chat::fail_with_status(response, chat::endpoint_refusal(response, key != nullptr, true));
    }
    auto json = parse_strict_json(response.body);
    if (!json) {
        return fail("The model server's list of models is not JSON");
    }
    // `data` leads into `json`, which therefore has to live until the loop is done.
    auto data = field(*json, "data");
    if (!data || !(*data)->is_array()) {
        return fail("The model server's list of models has no \"data\" list");
    }
    std::vector<std::string> ids;
    // An entry without a text id is skipped. A list with no usable entry gives an empty result,
    // not a failure.
    for (const auto& entry : **data) {
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) {
            ids.push_back(entry["id"].get<std::string>());
        }
    }
    return ids;
}

// Tries address, key, model and the shape of the answer with one small request. It neither streams
// nor sends a schema, so success does not show that the server can do either; chat_completion
// finds that out by itself.
Result<void> LlamaServerClient::check_chat() const
{
    nlohmann::ordered_json request;
    // Left out when none is chosen, as chat_completion does for an endpoint, so the trial meets
    // the same demand for a model as a real request.
    if (!model_.empty()) {
        request["model"] = model_;
    }
    request["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Reply with the word OK."}}});
    // A few tokens are enough, because the words of the reply are not compared with anything.
    request["max_tokens"] = 16;
    const std::string body = request.dump();
    const std::string* key = api_key_ ? &*api_key_ : nullptr;
    http::Response response;
    // A timeout of 600 s is cut to 300 and one of 60 stays. The error text uses this same value,
    // so it names the time really waited.
    const auto limit = std::min(timeout_, std::chrono::seconds(300));
    if (auto error =
            http::perform(request_to(api_base_ + "/chat/completions", &body, key, limit, endpoint_), response)) {
        return fail(endpoint_ ? chat::endpoint_failure(*error, limit)
                              : "Chat completion request failed: " + error->text,
                    error->kind);
    }
    if (!chat::succeeded(response)) {
        return chat::fail_with_status(response, chat::endpoint_refusal(response, key != nullptr, true));
    }
    auto contents = parse_chat_response(response.body);
    if (!contents) {
        return fail("The model server's answer has another shape: " + loggable_error(contents.error()));
    }
    // An answer can parse and still hold no choice, which would leave a real request without text,
    // so the trial fails too.
    if (contents->empty()) {
        return fail("The model server's answer has no choices");
    }
    return {};
}

} // namespace zenfold::ai
