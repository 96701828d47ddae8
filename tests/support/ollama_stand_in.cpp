/*
 * Runs an in-process HTTP or HTTPS server that plays a model server for tests. start() picks the
 * server type, registers the routes, binds a port and runs the server on its own thread. Each
 * route first passes through one shared check that records the request and compares the key, and
 * the chat route then works through its refusals and faults before it picks a canned answer. The
 * test thread and the handlers meet in State, whose mutex guards the settings and the recorded
 * requests, so settings may change between requests.
 */
#include "ollama_stand_in.hpp"

#include <algorithm>
#include <ctime>

#include <httplib.h>

namespace zenfold::test {

// The mutex covers the settings and the request log, but not `server`: start() may replace that
// one, before its thread exists.
struct OllamaStandIn::State
{
    std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
    mutable std::mutex mutex;
    std::string key;
    std::vector<std::string> models = {"llama3.2:latest", "qwen2.5:7b"};
    std::string category = "Invoices";
    Fault fault = Fault::None;
    // Counts down by one with each Busy or Loading refusal; at 0 chat requests are answered
    // normally although `fault` stays set.
    int busy_left = 0;
    std::string retry_after = "1";
    std::chrono::milliseconds delay{0};
    std::vector<Request> requests;
};

namespace {

// `param` and `code` are present as null rather than left out, so a client's parser meets the full
// error shape.
nlohmann::json openai_error(const std::string& message, const char* type)
{
    return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

} // namespace

OllamaStandIn::OllamaStandIn() : state_(std::make_shared<State>()) {}

// Stopping makes the listening call return, which lets the join finish. Without a start() there is
// no thread to join, and the default server made with the state is simply stopped.
OllamaStandIn::~OllamaStandIn()
{
    state_->server->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Meaningful only after start(), which fills in the scheme, host and port; before it the port is
// 0.
std::string OllamaStandIn::url() const
{
    return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

// An empty key turns the check off again.
void OllamaStandIn::require_key(std::string key)
{
    std::lock_guard lock(state_->mutex);
    state_->key = std::move(key);
}

// Replaces all four settings together, so arguments left out go back to their defaults: a call
// with only a fault also resets the count to 1 and the delay to 0.
void OllamaStandIn::set_fault(Fault fault, int busy_count, std::string retry_after, std::chrono::milliseconds delay)
{
    std::lock_guard lock(state_->mutex);
    state_->fault = fault;
    state_->busy_left = busy_count;
    state_->retry_after = std::move(retry_after);
    state_->delay = delay;
}

// Returns a copy made under the lock, so the caller can walk it while handlers go on recording.
std::vector<OllamaStandIn::Request> OllamaStandIn::requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void OllamaStandIn::clear_requests()
{
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

// Call it once per object: assigning to `thread_` while it still holds a running thread would end
// the program.
void OllamaStandIn::start(std::string host, const std::filesystem::path& certificate,
                          const std::filesystem::path& private_key)
{
    host_ = std::move(host);
    tls_ = !certificate.empty();
    if (tls_) {
        // The swap has to come before any route is registered, since routes belong to the server
        // object and would go with the old one.
        state_->server = std::make_unique<httplib::SSLServer>(certificate.c_str(), private_key.c_str());
    }
    // The handlers belong to the server, which the state owns: they hold a plain pointer, not a share, or the
    // state would keep itself alive. The destructor stops the server and joins its thread before the state goes.
    State* state = state_.get();
    auto& server = *state->server;
    // Records the request; false (with a 401 written) when a key is required and not the one sent.
    auto admit = [state](const httplib::Request& request, httplib::Response& response) {
        // Released when this lambda returns. The handlers lock the same mutex afterwards, and it
        // is not recursive, so they must not hold it while calling this.
        std::lock_guard lock(state->mutex);
        Request seen{request.method, request.path, request.get_header_value("Authorization"), nullptr};
        if (!request.body.empty()) {
            // With exceptions off, a malformed body gives a discarded value instead of throwing,
            // so the request is still recorded.
            seen.body = nlohmann::json::parse(request.body, nullptr, false);
        }
        // Recorded before the key is compared, so tests also see the requests that were refused.
        state->requests.push_back(std::move(seen));
        if (!state->key.empty() && request.get_header_value("Authorization") != "Bearer " + state->key) {
            response.status = 401;
            response.set_content(openai_error("invalid api key", "invalid_request_error").dump(), "application/json");
            return false;
        }
        return true;
    };
    server.Get("/", [admit](const httplib::Request& request, httplib::Response& response) {
        admit(request, response);
        response.set_content("Ollama is running", "text/plain; charset=utf-8");
    });
    server.Get("/v1/models", [state, admit](const httplib::Request& request, httplib::Response& response) {
        if (!admit(request, response)) {
            return;
        }
        nlohmann::json data = nlohmann::json::array();
        std::lock_guard lock(state->mutex);
        for (const auto& id : state->models) {
            data.push_back({{"id", id}, {"object", "model"}, {"created", 1734000000}, {"owned_by", "library"}});
        }
        response.set_content(nlohmann::json{{"object", "list"}, {"data", data}}.dump(), "application/json");
    });
    server.Post("/v1/chat/completions", [state, admit](const httplib::Request& request, httplib::Response& response) {
        if (!admit(request, response)) {
            return;
        }
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        // A unique_lock, because the Slow fault has to let go of it midway.
        std::unique_lock lock(state->mutex);
        // The order matters: each test makes the next one valid, down to reading the name as a
        // string.
        if (body.is_discarded() || !body.contains("model") || !body["model"].is_string() ||
            body["model"].get<std::string>().empty()) {
            response.status = 400;
            response.set_content(openai_error("model is required", "api_error").dump(), "application/json");
            return;
        }
        const std::string model = body["model"];
        // The match is exact, tag included: "llama3.2:latest" is found, "llama3.2" is not.
        if (std::find(state->models.begin(), state->models.end(), model) == state->models.end()) {
            response.status = 404;
            response.set_content(
                openai_error("model \"" + model + "\" not found, try pulling it first", "api_error").dump(),
                "application/json");
            return;
        }
        // Faults come after the model checks, so a 400 or 404 uses up none of the count. With a
        // count of 2, two valid requests get 429 and the third is answered.
        if (state->fault == Fault::Busy && state->busy_left > 0) {
            --state->busy_left;
            response.status = 429;
            response.set_header("Retry-After", state->retry_after);
            response.set_content(openai_error("server busy, please try again", "api_error").dump(), "application/json");
            return;
        }
        if (state->fault == Fault::Loading && state->busy_left > 0) {
            --state->busy_left;
            response.status = 503;
            response.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                                 "application/json");
            return;
        }
        if (state->fault == Fault::WrongShape) {
            response.set_content(R"({"choices": "not a list"})", "application/json");
            return;
        }
        if (state->fault == Fault::Slow) {
            // Copied so that the sleep can run unlocked; otherwise other requests and the setters
            // would wait for it. The lock is taken again because `category` is read below.
            const auto delay = state->delay;
            lock.unlock();
            std::this_thread::sleep_for(delay);
            lock.lock();
        }
        std::string system;
        // Only the first message decides the answer. If it is missing or its content is not a
        // string, `system` stays empty and the answer is "OK".
        if (body.contains("messages") && body["messages"].is_array() && !body["messages"].empty() &&
            body["messages"][0].contains("content") && body["messages"][0]["content"].is_string()) {
            system = body["messages"][0]["content"];
        }
        std::string content;
        // Tested first, so a prompt holding both phrases gets the summary.
        if (system.find("file summarizer") != std::string::npos) {
            content = R"({"summary": "An invoice for March.", "keywords": ["invoice", "march"]})";
        } else if (system.find("classification") != std::string::npos) {
            // Built as JSON so that quotes in the category are escaped; the result is then carried
            // as a string inside the outer answer.
            content = nlohmann::json{{"category", state->category}, {"reason", "It is a bill."}}.dump();
        } else {
            content = "OK";
        }
        if (body.value("stream", false)) {
            // As it streams: the whole answer in one chunk, a last chunk with the finish reason, then [DONE].
            auto chunk = [&model](const nlohmann::json& delta, const nlohmann::json& finish) {
                nlohmann::json event = {{"id", "chatcmpl-417"},
                                        {"object", "chat.completion.chunk"},
                                        {"created", static_cast<long>(std::time(nullptr))},
                                        {"model", model},
                                        {"system_fingerprint", "fp_ollama"},
                                        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
                return "data: " + event.dump() + "\n\n";
            };
            response.set_content(chunk({{"role", "assistant"}, {"content", content}}, nullptr) +
                                     chunk({{"role", "assistant"}, {"content", ""}}, "stop") + "data: [DONE]\n\n",
                                 "text/event-stream");
            return;
        }
        nlohmann::json answer = {
            {"id", "chatcmpl-417"},
            {"object", "chat.completion"},
            {"created", static_cast<long>(std::time(nullptr))},
            {"model", model},
            {"system_fingerprint", "fp_ollama"},
            {"choices",
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 20}, {"total_tokens", 140}}},
        };
        response.set_content(answer.dump(), "application/json");
    });
    // Every other route is unknown to it, as in Ollama: plain text, not JSON.
    server.Post(R"(/.*)", [admit](const httplib::Request& request, httplib::Response& response) {
        if (!admit(request, response)) {
            return;
        }
        response.status = 404;
        response.set_content("404 page not found", "text/plain");
    });
    // Binding happens here, not on the thread, so the port is known before start() returns.
    port_ = static_cast<std::uint16_t>(server.bind_to_any_port(host_));
    thread_ = std::thread([state] { state->server->listen_after_bind(); });
    // Waits until the server reports that it runs, so a caller may connect or destroy the object
    // straight away.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace zenfold::test
