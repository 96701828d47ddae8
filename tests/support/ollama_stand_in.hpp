#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zenfold::test {

// A loopback stand-in for a model server that speaks the OpenAI-compatible routes the way Ollama does, with the
// ways it differs from llama-server: answers carry extra fields ("system_fingerprint", "finish_reason", "usage"),
// a request without "model" is refused with 400 and an unknown model with 404, there is no /health, /tokenize or
// token-count route (plain-text 404), and GET / says "Ollama is running". It answers the summary prompt with a
// summary and the category prompt with "Invoices"; and it can be made to misbehave in the ways a real server
// cannot be made to on demand.
class OllamaStandIn
{
public:
    enum class Fault
    {
        None,
        Busy,       // 429 with Retry-After: `retry_after`, for the next `busy_count` chat requests
        Loading,    // 503 "Loading model" (as llama-server while it loads), for the next `busy_count` chat requests
        Slow,       // waits `delay` before every chat answer
        WrongShape, // 200 with {"choices": "..."}
    };

    struct Request
    {
        std::string method;
        std::string path;
        std::string authorization; // the header as sent, empty when absent
        nlohmann::json body;       // null for a GET
    };

    OllamaStandIn();
    ~OllamaStandIn();
    OllamaStandIn(const OllamaStandIn&) = delete;
    OllamaStandIn& operator=(const OllamaStandIn&) = delete;

    // Serves on `host` at a free port, on a thread of its own; over TLS with this certificate and key when given.
    void start(std::string host = "127.0.0.1", const std::filesystem::path& certificate = {},
               const std::filesystem::path& private_key = {});
    std::uint16_t port() const { return port_; }
    // "http://{host}:{port}" (https with TLS), without "/v1", as a user would type it.
    std::string url() const;

    // What it takes and says; set before requests are made, or between them.
    void require_key(std::string key);
    void set_fault(Fault fault, int busy_count = 1, std::string retry_after = "1",
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    std::vector<Request> requests() const;
    void clear_requests();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::string host_;
    bool tls_ = false;
};

} // namespace zenfold::test
