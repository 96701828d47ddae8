#pragma once

// The steps of one chat request (body, exchange, what to do next, the answer), inside the module: chat_completion
// is a short loop over them, and each can be tried alone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agents/agents.hpp"
#include "ai/agents/chat_stream.hpp"
#include "ai/http/http.hpp"
#include "lib/result.hpp"

namespace zenfold::ai::chat {

// The error of a request its caller stopped.
inline constexpr std::string_view kStopped = "The request was stopped";

// What a chat request asks for besides its messages.
struct Shape
{
    bool streamed = true;
    bool with_schema = false;
};

// Who the body is for: the model to name (none: no "model" field, for a model server of the user's with none
// chosen), whether the server reports how far it has read the prompt (llama-server), and the answer's schema.
struct BodyFor
{
    const std::string* model = nullptr;
    bool prompt_progress = false;
    const std::string* json_schema = nullptr;
};

// The JSON text of POST /v1/chat/completions.
std::string request_body(const std::vector<Message>& messages, const Shape& shape, const BodyFor& body_for);

// One exchange as it ended: the response (for a streamed answer that is not an event stream, its body in one
// piece), the transfer's failure, and whether the caller stopped it or the server stalled.
struct Exchange
{
    http::Response response;
    std::optional<http::Error> error;
    stream::ChatStream events;
    bool stopped = false;
    bool stalled = false;

    bool as_events() const { return response.content_type == "text/event-stream"; }
};

// Sends the request. Streamed, it runs as long as the server makes progress (no answer piece for `stall_limit`
// stalls it), reporting progress to the watch; the watch's keep_going stops it within about a second.
Exchange exchange(const http::Request& request, const Shape& shape, const RequestWatch& watch,
                  std::chrono::seconds stall_limit);

// The error of an exchange whose transfer failed (its kind kept).
Failure transfer_failure(Exchange& done, bool endpoint, std::chrono::seconds timeout, std::chrono::seconds stall_limit);

// What to do with an answer that came.
enum class Next
{
    Answer,           // it is the answer, good or bad
    WithoutStreaming, // the server refused a streamed request: ask again without
    WithoutSchema,    // the server refused the schema: ask again without
    WaitThenAgain,    // a model server is busy and asks for a short wait: wait it out once and ask again
    BackOff,          // a model server is busy for longer: no request before its time, and this is the answer
};
Next next_step(const http::Response& response, const Shape& shape, bool endpoint, int attempt);

// A short Retry-After is waited out once within the request; a longer one starts the back-off.
inline constexpr long kRetryWithinRequestSeconds = 10;

// The text of the answer of a completed exchange, or why there is none: a refusal in words (kind Status, with its
// status), a stream's fault, or an answer of another shape.
Result<std::string> answer_of(Exchange& done, const Shape& shape, bool endpoint, bool has_key);

// Why a model server of the user's could not be reached, in words for the main window and the log.
std::string endpoint_failure(const http::Error& error, std::chrono::seconds timeout);
// Why a model server of the user's refused, in words; never the key; the server's own explanation only when
// `with_server_message` (no document is in the exchange).
std::string endpoint_refusal(const http::Response& response, bool has_key, bool with_server_message);
// An answer with a status that is not success, for the callers that decide on the status.
Failure fail_with_status(const http::Response& response, std::string text);
bool succeeded(const http::Response& response);

} // namespace zenfold::ai::chat
