#pragma once

// Reading a streamed chat answer (server-sent events of the OpenAI chat API), inside the module.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ai/agents/agents.hpp"

namespace zenfold::ai::stream {

// The most a streamed answer may carry: far more than any summary or category answer asked for
// (kMaxAnswerTokens), far less than a server gone wild can send.
inline constexpr std::size_t kMaxContentBytes = 64 * 1024;
inline constexpr std::size_t kMaxStreamBytes = 8 * 1024 * 1024;

// Takes the body of a streamed answer piece by piece, as it arrives, and keeps the answer's text, how far the
// server has come, and the first fault. Events are lines "data: {json}" ended by a blank line; "data: [DONE]"
// ends the stream. Other fields (event:, id:, comments) are ignored.
class ChatStream
{
public:
    // False once the stream is faulty or too large: the exchange should end.
    bool feed(std::string_view piece);
    // After the body has ended: the answer's text, or why there is none.
    Result<std::string> finish();

    const RequestProgress& progress() const { return progress_; }
    // Whether the last piece fed moved the answer on (a token, prompt progress or the end).
    bool progressed() const { return progressed_; }

private:
    bool handle_line(std::string_view line);
    bool handle_event(const std::string& data);

    std::string pending_;
    std::string data_;
    std::string content_;
    std::size_t received_ = 0;
    bool done_ = false;
    bool finished_ = false;
    bool progressed_ = false;
    std::optional<std::string> fault_;
    RequestProgress progress_;
};

} // namespace zenfold::ai::stream
