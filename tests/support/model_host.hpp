#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zenfold::test {

// How the model host misbehaves. Without a fault it serves the file like a well-behaved model host: 200 with
// Content-Length for a plain GET, 206 with "Content-Range: bytes N-M/T" for "Range: bytes=N-", 416 with
// "bytes */T" for a range that starts at or after the end.
enum class ModelHostFault
{
    None,
    IgnoreRange,     // 200 and the whole file, whatever the Range header says
    NoContentRange,  // 206 with the rest of the file but no Content-Range
    BadContentRange, // 206 with the rest of the file and `content_range` as its Content-Range
    NoContentLength, // the body goes out chunked, so no Content-Length (ranges work as usual)
    NotFound,        // 404
    ServerError,     // 500
    DropMidBody,     // announces the full length, sends `drop_after` bytes of the body, then cuts the connection
    Slow,            // sends `slow_chunk` bytes, then waits `slow_pause`, until the body is out
    Stall,           // announces the full length, sends `drop_after` bytes of the body, then sends nothing more
                     // (for up to a minute, or until the host stops)
};

// "none", "ignore-range", "no-content-range", "bad-content-range", "no-content-length", "not-found",
// "server-error", "drop-mid-body", "slow", "stall".
std::optional<ModelHostFault> parse_fault(std::string_view name);

struct ModelHostOptions
{
    std::filesystem::path file; // what GET /model.gguf serves
    ModelHostFault fault = ModelHostFault::None;
    std::string content_range = "bytes 0-9/10/20"; // BadContentRange's header value, sent as given
    std::uint64_t drop_after = 0;                  // DropMidBody: body bytes before the cut; 0 means half of the body
    std::size_t slow_chunk = 64 * 1024;
    std::chrono::milliseconds slow_pause{20};
};

// A loopback HTTP server that stands in for the public model host. GET /model.gguf serves the file;
// GET /redirect/model.gguf answers 302 to /model.gguf. It records the Range header of every request.
class ModelHost
{
public:
    explicit ModelHost(ModelHostOptions options);
    ~ModelHost();
    ModelHost(const ModelHost&) = delete;
    ModelHost& operator=(const ModelHost&) = delete;

    // Binds 127.0.0.1 on `port` (0: any free port) and serves on a thread of its own. False when the port
    // cannot be bound.
    bool start(int port = 0);
    void stop();

    int port() const;
    std::string url() const; // http://127.0.0.1:{port}/model.gguf

    // Later requests see the new settings.
    void set_fault(ModelHostFault fault);
    void set_content_range(std::string value);
    void set_drop_after(std::uint64_t bytes);

    // The Range header of every request so far, in order; "" for a request without one.
    std::vector<std::string> range_headers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zenfold::test
