#pragma once

// HTTP for the model's download and the inference client: one blocking exchange per call over libcurl, with one
// setup of the library for the whole process.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.hpp"

namespace zenfold::ai::http {

// Whom an exchange reaches, which decides the proxy and the addresses allowed.
enum class Reach
{
    // The built-in server on loopback: never through a proxy.
    Loopback,
    // A model server of the user's: HTTPS may go through the proxy of the environment; plain HTTP goes direct and
    // only to a loopback or private address, checked on the address actually connected to before anything is
    // sent. The connection must stand within 10 s.
    ModelServer,
    // A host on the internet (the model's download): the proxy of the environment as it is.
    Internet,
};

struct Request
{
    std::string url;
    // A POST of this JSON text when set, else a GET.
    const std::string* body = nullptr;
    // Sent as "Authorization: Bearer ..." when set.
    const std::string* bearer = nullptr;
    // The limit of the whole exchange; zero for none (a streamed answer is watched through `keep_going` instead).
    std::chrono::seconds timeout{300};
    Reach reach = Reach::Loopback;
    // Further header lines ("Range: bytes=10-").
    std::vector<std::string> headers;
    // Redirects are never followed unless this is set: then up to 10, each to https only.
    bool follow_https_redirects = false;
    // When set, a transfer slower than `low_speed_bytes` a second for `low_speed_window` ends with
    // ErrorKind::Timeout.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_window{0};
    // Sent as User-Agent when not empty.
    std::string user_agent;
    // The receive buffer, and so the largest piece `on_body` is handed; 0 for the library's choice.
    long receive_buffer = 0;
};

// One response head as it arrived: redirects and interim answers (1xx) each have their own.
struct Head
{
    long status = 0;
    // Name and value, in order, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> fields;
    // The address this head answers (after the redirects so far).
    std::string url;

    // The first field of this name, in any letter case; nullptr when there is none.
    const std::string* find(std::string_view name) const;
};

// What the caller does while an exchange lasts. Any hook that returns false ends the exchange
// (ErrorKind::Stopped).
struct Watch
{
    // Called for each complete head, interim ones and those of redirects included.
    std::function<bool(const Head&)> on_head;
    // When set, each piece of the body goes here as it arrives instead of into Response::body (then there is no limit
    // of kMaxBodyBytes).
    std::function<bool(std::string_view)> on_body;
    // When set, polled about once a second while the exchange lasts.
    std::function<bool()> keep_going;
};

// The largest body kept in Response::body. Every answer read whole (a model list, a chat answer, a health check) is
// far smaller; a server that sends more ends the exchange with an error rather than filling the memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;

struct Response
{
    long status = 0;
    std::string body;
    // The server's Retry-After, in seconds, when it sent one (delta-seconds or an HTTP date).
    std::optional<long> retry_after;
    // The media type of the body, lower case, without parameters ("text/event-stream", "application/json").
    std::string content_type;
};

// Why an exchange got no answer: the kind (Timeout, Unreachable, NotAllowed, Stopped, else Other) and the
// library's words.
struct Error
{
    ErrorKind kind = ErrorKind::Other;
    // The library's description, then ": " and its detail when it gave one.
    std::string text;
    // The library's detail alone, line ends removed, or its description when it gave no detail.
    std::string detail;
};

// Sets the library up once for the process; false when it cannot be ("Failed to create HTTP client").
bool ready();

// One exchange; any status counts as an answer.
std::optional<Error> perform(const Request& request, Response& response, const Watch& watch = {});

// Whether `ip` (a numeric IPv4 or IPv6 address) is loopback, private (RFC 1918, IPv6 unique local), link-local or
// the shared address space of carrier-grade NAT and overlay networks (100.64.0.0/10).
bool is_private_address(const std::string& ip);

} // namespace zenfold::ai::http
