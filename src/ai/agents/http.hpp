#pragma once

// The inference client's HTTP transport, inside the module: one blocking request per call over libcurl.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace zenfold::ai::http {

struct Request
{
    std::string url;
    // A POST of this JSON text when set, else a GET.
    const std::string* body = nullptr;
    // Sent as "Authorization: Bearer ..." when set.
    const std::string* bearer = nullptr;
    // The limit of the whole exchange; zero for none (a streamed answer is watched through `keep_going` instead).
    std::chrono::seconds timeout{300};
    // The built-in server is reached on loopback and never through a proxy. A model server of the user's may sit
    // behind the proxy of the environment (HTTPS only), and a plain-HTTP one must resolve to a loopback or private
    // address: the check runs on the address actually connected to, before anything is sent.
    bool remote = false;
};

// What the caller does while an exchange lasts.
struct Watch
{
    // When set, each piece of the body goes here as it arrives instead of into Response::body; returning false
    // ends the exchange (Failure::Cancelled).
    std::function<bool(std::string_view)> on_body;
    // When set, polled about once a second while the exchange lasts; false ends it (Failure::Cancelled).
    std::function<bool()> keep_going;
};

struct Response
{
    long status = 0;
    std::string body;
    // The server's Retry-After, in seconds, when it sent one (delta-seconds or an HTTP date).
    std::optional<long> retry_after;
    // The media type of the body, lower case, without parameters ("text/event-stream", "application/json").
    std::string content_type;
};

// Why a request got no answer, beyond the library's text.
enum class Failure
{
    Transport,
    Timeout,
    // The caller ended the exchange (on_body or keep_going said so).
    Cancelled,
    RefusedAddress,
};

struct Error
{
    Failure kind = Failure::Transport;
    std::string text;
};

// "Failed to create HTTP client" when the library cannot be set up.
bool ready();

// One exchange; any status counts as an answer. The error text is the HTTP library's description.
std::optional<Error> perform(const Request& request, Response& response, const Watch& watch = {});

// Whether `ip` (a numeric IPv4 or IPv6 address) is loopback, private (RFC 1918, IPv6 unique local), link-local or
// the shared address space of carrier-grade NAT and overlay networks (100.64.0.0/10).
bool is_private_address(const std::string& ip);

} // namespace zenfold::ai::http
