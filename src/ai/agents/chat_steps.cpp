/*
 * Builds the JSON of a chat request, runs its transfer, and turns the outcome into a next move, an
 * answer or a failure. A caller makes the body, passes the request to exchange, and then goes one
 * of two ways: to transfer_failure when the transfer broke, or to next_step and answer_of when a
 * response came. The same Shape has to go through the whole round, because it decides both what
 * the body asks for and where the answer is found, in the event reader or in the response body. A
 * refusal is recognised by its status and by words in the body, so that the request can be
 * repeated with less. No state is kept here between requests.
 */
#include "ai/agents/chat_steps.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/agents/detail.hpp"
#include "lib/environment.hpp"
#include "lib/http_status.hpp"
#include "lib/strict_json.hpp"

namespace zenfold::ai::chat {
namespace {

constexpr std::string_view kStalledHead = "The model made no progress for ";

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
    // Line feeds and tabs become spaces, which keeps the text on one line. The cast matters: where
    // char is signed, the bytes of UTF-8 letters are negative and would be blanked as well.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    // The limit counts bytes: a text of 160 passes whole, one of 161 is cut to 160 and gets the
    // three dots.
    return text.size() > 160 ? text.substr(0, 160) + "..." : text;
}

// Whether a 400 answer blames the named part of the request (the server's own message, in any case).
bool refusal_names(const http::Response& response, std::initializer_list<std::string_view> words)
{
    // Other statuses are no refusal of a part, so a 500 whose text happens to mention "stream"
    // does not cause a second request.
    if (response.status != 400 && response.status != 422) {
        return false;
    }
    // Only the body is lowered, so the words passed in must be lower case already. One word found
    // in the first 4096 bytes is enough.
    const std::string body = ascii_lower(std::string_view(response.body).substr(0, 4096));
    return std::any_of(words.begin(), words.end(),
                       [&body](std::string_view word) { return body.find(word) != std::string::npos; });
}

} // namespace

std::string request_body(const std::vector<Message>& messages, const Shape& shape, const BodyFor& body_for)
{
    nlohmann::ordered_json request;
    if (body_for.model != nullptr) {
        request["model"] = *body_for.model;
    }
    request["messages"] = nlohmann::ordered_json::array();
    for (const auto& message : messages) {
        request["messages"].push_back({{"role", message.role}, {"content", message.content}});
    }
    // Written as the decimal 0.1, not as the nearest single-precision value widened to double.
    request["temperature"] = 0.1;
    request["max_tokens"] = static_cast<std::uint32_t>(prompts::kMaxAnswerTokens);
    // Both are needed: after a refusal the schema pointer is still set, and only the shape says to
    // leave it out.
    if (shape.with_schema && body_for.json_schema != nullptr) {
        // Parsing into ordered_json keeps the schema's properties in the order they were written.
        // The parse throws on text that is not JSON, so the caller must pass a valid schema.
        request["response_format"] = {
            {"type", "json_schema"},
            {"json_schema",
             {{"name", "answer"}, {"strict", true}, {"schema", nlohmann::ordered_json::parse(*body_for.json_schema)}}}};
    }
    if (shape.streamed) {
        request["stream"] = true;
        if (body_for.prompt_progress) {
            request["return_progress"] = true;
        }
    }
    // Document text may hold broken UTF-8. With `replace` such bytes become the replacement
    // character; the default handler would throw here.
    return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Exchange exchange(const http::Request& request, const Shape& shape, const RequestWatch& watch,
                  std::chrono::seconds stall_limit)
{
    Exchange done;
    // Progress, not a clock: the request goes on while the server reads the prompt or sends tokens.
    auto last_progress = std::chrono::steady_clock::now();
    // A copy, because a streamed request changes the timeout and the caller's request is const.
    http::Request sent = request;
    http::Watch transfer;
    std::string plain;
    if (shape.streamed) {
        // The total limit is set to zero for a stream, and the stall check in keep_going bounds
        // the silence instead. A request that is not streamed keeps its own timeout.
        sent.timeout = std::chrono::seconds(0);
        transfer.on_body = [&](std::string_view piece) {
            // This reads the response while the transfer is still filling it, so it relies on the
            // content type being set before the first body piece arrives.
            if (!done.as_events()) {
                // An error, or a server that answers in one piece although asked to stream.
                if (plain.size() + piece.size() > stream::kMaxStreamBytes) {
                    return false;
                }
                plain.append(piece);
                last_progress = std::chrono::steady_clock::now();
                return true;
            }
            // Lines the reader ignores do not count as progress, so a server that sends nothing
            // but comments still stalls. Progress is reported before `ok` is returned, because a
            // piece can carry a token and then a fault.
            const bool ok = done.events.feed(piece);
            if (done.events.progressed()) {
                last_progress = std::chrono::steady_clock::now();
                if (watch.on_progress) {
                    watch.on_progress(done.events.progress());
                }
            }
            return ok;
        };
    }
    // Polled about once a second even while no byte arrives, so the caller's order takes effect at once.
    transfer.keep_going = [&] {
        // The caller's order is looked at before the stall, so a request that is both counts as
        // stopped.
        if (watch.keep_going && !watch.keep_going()) {
            done.stopped = true;
            return false;
        }
        // With a limit of 120 s, a last piece that came 120 s ago is already a stall.
        if (shape.streamed && std::chrono::steady_clock::now() - last_progress >= stall_limit) {
            done.stalled = true;
            return false;
        }
        return true;
    };
    done.error = http::perform(sent, done.response, transfer);
    // next_step and answer_of read the body from the response, so what was collected here has to
    // be moved there. For an event stream it is empty, as the text is in done.events.
    if (shape.streamed) {
        done.response.body = std::move(plain);
    }
    return done;
}

// May be called only when done.error is set. The two flags are checked before the error's kind,
// because a stop and a stall both end the transfer through keep_going and only the flags tell them
// apart.
Failure transfer_failure(Exchange& done, bool endpoint, std::chrono::seconds timeout, std::chrono::seconds stall_limit)
{
    const http::Error& error = *done.error;
    if (done.stopped) {
        return fail(std::string(kStopped), ErrorKind::Stopped);
    }
    if (done.stalled) {
        return fail(std::string(kStalledHead) + std::to_string(stall_limit.count()) + " s", ErrorKind::Stalled);
    }
    if (error.kind == ErrorKind::Stopped) {
        // The answer broke a limit or its shape; the stream says which.
        auto finished = done.events.finish();
        return fail(finished ? std::string("The answer is larger than any answer asked for") : finished.error());
    }
    // The text received so far is dropped: half an answer counts as a failure.
    if (done.as_events()) {
        return fail("The answer ended before it was complete: " + error.text, error.kind);
    }
    return fail(endpoint ? endpoint_failure(error, timeout) : "Chat completion request failed: " + error.text,
                error.kind);
}

// Each refusal counts only while the shape still asks for the refused part, so it can be acted on
// once and the caller's loop comes to an end. When a refusal names both "stream" and "schema",
// streaming is dropped first, and the schema only if the next answer refuses it too.
Next next_step(const http::Response& response, const Shape& shape, bool endpoint, int attempt)
{
    if (shape.streamed && refusal_names(response, {"stream"})) {
        return Next::WithoutStreaming;
    }
    if (shape.with_schema && refusal_names(response, {"schema", "response_format", "grammar"})) {
        return Next::WithoutSchema;
    }
    // A 429 without a Retry-After, or from the built-in server, falls through and is taken as the
    // answer.
    if (endpoint && response.status == 429 && response.retry_after) {
        // `attempt` counts every request, not only the waits. On attempt 0 a Retry-After of 10 is
        // waited out and one of 11 starts the back-off; on attempt 1 even 5 s does.
        return attempt == 0 && *response.retry_after <= kRetryWithinRequestSeconds ? Next::WaitThenAgain
                                                                                   : Next::BackOff;
    }
    return Next::Answer;
}

Result<std::string> answer_of(Exchange& done, const Shape& shape, bool endpoint, bool has_key)
{
    const http::Response& response = done.response;
    // The status comes first, since an error can arrive under any content type.
    if (!succeeded(response)) {
        if (endpoint) {
            return fail_with_status(response, endpoint_refusal(response, has_key, false));
        }
        return fail_with_status(response, "Chat completion failed with status: " + http_status_text(response.status));
    }
    // Both conditions are needed: the event reader is fed only when the request was streamed, so
    // without the first an unasked-for event stream would be read from an empty reader.
    if (shape.streamed && done.as_events()) {
        return done.events.finish();
    }
    auto contents = detail::parse_chat_response(response.body);
    if (!contents) {
        return fail("Failed to parse chat response: ", contents);
    }
    if (contents->empty()) {
        return fail("No response choices returned");
    }
    return std::move(contents->front());
}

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
    const std::string status = http_status_text(response.status);
    std::string text;
    if (response.status == 401 || response.status == 403) {
        // The same 401 means two things: with a key sent, the key is wrong; without one, a key is
        // missing.
        text = has_key ? "The model server refused the API key (" + status + ")"
                       : "The model server wants an API key (" + status + ")";
    } else if (response.status == 429) {
        text = "The model server is busy (" + status + ")";
        if (response.retry_after) {
            text += "; it asks to wait " + std::to_string(*response.retry_after) + " s";
        }
    } else {
        text = "The model server answered " + status;
    }
    if (with_server_message) {
        // An empty message adds nothing, so no colon is left hanging at the end.
        if (const std::string message = server_message(response.body); !message.empty()) {
            text += ": " + message;
        }
    }
    return text;
}

Failure fail_with_status(const http::Response& response, std::string text)
{
    return fail(std::move(text), ErrorKind::Status, response.status);
}

bool succeeded(const http::Response& response)
{
    return response.status >= 200 && response.status <= 299;
}

} // namespace zenfold::ai::chat
