/*
 * Cuts a body that arrives in pieces of any size into lines, the lines into events, and the events
 * into answer text, progress or a fault. feed keeps an unfinished line in pending_ and an
 * unfinished event in data_, so a token split between two pieces is read once its rest has come.
 * handle_line gathers data lines until a blank one, and handle_event then reads the JSON. A fault
 * is final: feed takes nothing more after it, and finish returns it. finish has to come last,
 * because it also reads what is left in both buffers.
 */
#include "ai/agents/chat_stream.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "lib/strict_json.hpp"

namespace zenfold::ai::stream {
namespace {

std::size_t count_of(const nlohmann::json& object, const char* key)
{
    if (!object.is_object()) {
        return 0;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_number() || it->get<double>() < 0) {
        return 0;
    }
    return static_cast<std::size_t>(it->get<double>());
}

// Zero or less means no rate is known, so no speed of 0 is reported. The caller has to make sure
// that `object` is an object.
std::optional<double> rate_of(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number() || it->get<double>() <= 0) {
        return std::nullopt;
    }
    return it->get<double>();
}

} // namespace

bool ChatStream::feed(std::string_view piece)
{
    // Reset before the early returns, so that it speaks of this piece alone.
    progressed_ = false;
    if (fault_) {
        return false;
    }
    // Counts raw bytes, with the JSON around the text and the ignored lines. This also bounds
    // pending_ when a server never sends a line feed.
    received_ += piece.size();
    if (received_ > kMaxStreamBytes) {
        fault_ = "The answer is larger than any answer asked for";
        return false;
    }
    pending_.append(piece);
    std::size_t start = 0;
    // With "data: a\nda" pending, the line "data: a" is handled, start becomes 8, and the erase
    // after the loop leaves "da" for the next piece. Each line is a view into pending_, so
    // pending_ must not change before the loop is over.
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending_.data() + start, end - start);
        // With CRLF endings a blank line arrives as a lone '\r'; unless it is removed, no event
        // would ever end.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!handle_line(line)) {
            return false;
        }
    }
    pending_.erase(0, start);
    return true;
}

bool ChatStream::handle_line(std::string_view line)
{
    if (line.empty()) {
        // A blank line with no data before it, as after a comment, is no event.
        if (data_.empty()) {
            return true;
        }
        std::string data = std::move(data_);
        data_.clear();
        return handle_event(data);
    }
    if (!line.starts_with("data:")) {
        return true;
    }
    line.remove_prefix(5);
    // One space belongs to the format and any further one to the data: "data:{" and "data: {" give
    // the same.
    if (!line.empty() && line.front() == ' ') {
        line.remove_prefix(1);
    }
    if (!data_.empty()) {
        data_ += '\n';
    }
    data_.append(line);
    return true;
}

bool ChatStream::handle_event(const std::string& data)
{
    // Whatever follows the end mark is ignored, even a broken event.
    if (done_) {
        return true;
    }
    // Compared before parsing, because the mark is not JSON and would count as a fault.
    if (data == "[DONE]") {
        done_ = true;
        progressed_ = true;
        return true;
    }
    auto json = parse_strict_json(data);
    if (!json) {
        fault_ = "Failed to parse chat response: " + json.error();
        return false;
    }
    if (!json->is_object()) {
        fault_ =
            "Failed to parse chat response: invalid type: " + std::string(json->type_name()) + ", expected an object";
        return false;
    }
    if (auto error = json->find("error"); error != json->end()) {
        std::string message = "the server reported an error";
        if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
            message = (*error)["message"].get<std::string>();
        } else if (error->is_string()) {
            message = error->get<std::string>();
        }
        fault_ = "The answer was broken off by the server: " + message.substr(0, 160);
        return false;
    }
    if (auto progress = json->find("prompt_progress"); progress != json->end() && progress->is_object()) {
        progress_.prompt_tokens = count_of(*progress, "total");
        progress_.prompt_done = count_of(*progress, "processed") + count_of(*progress, "cache");
        progressed_ = true;
    }
    // Each timings object replaces both rates, so one that lacks a rate clears it. Timings alone
    // do not count as progress.
    if (auto timings = json->find("timings"); timings != json->end() && timings->is_object()) {
        progress_.prompt_per_second = rate_of(*timings, "prompt_per_second");
        progress_.generated_per_second = rate_of(*timings, "predicted_per_second");
        if (const std::size_t prompt = count_of(*timings, "prompt_n"); prompt > 0) {
            // A total reported earlier is not lowered: 1000 stays when prompt_n is 100.
            progress_.prompt_tokens = std::max(progress_.prompt_tokens, prompt);
        }
    }
    // An event may carry progress or timings alone.
    auto choices = json->find("choices");
    if (choices == json->end()) {
        return true;
    }
    if (!choices->is_array()) {
        fault_ = "Failed to parse chat response: invalid type: " + std::string(choices->type_name()) +
                 ", expected a sequence for field `choices`";
        return false;
    }
    for (const auto& choice : *choices) {
        if (!choice.is_object()) {
            fault_ = "Failed to parse chat response: invalid type: " + std::string(choice.type_name()) +
                     ", expected an object";
            return false;
        }
        // Only the first choice is the answer; a server that sends several interleaves them by index.
        if (choice.contains("index") && choice["index"].is_number() && choice["index"].get<double>() != 0) {
            continue;
        }
        if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
            if (auto content = delta->find("content"); content != delta->end() && content->is_string()) {
                const auto& text = content->get_ref<const std::string&>();
                // A delta with empty text, such as one that only names the role, is not progress.
                // A non-empty one adds one to `generated`, whatever its length.
                if (!text.empty()) {
                    content_ += text;
                    ++progress_.generated;
                    progressed_ = true;
                    // Text is coming, so the prompt has been read to its end, even if the last
                    // report fell short of the total.
                    if (progress_.prompt_tokens > 0) {
                        progress_.prompt_done = progress_.prompt_tokens;
                    }
                }
            }
        }
        if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
            // Enough for finish by itself, so a server that closes without "[DONE]" still gives a
            // whole answer.
            finished_ = true;
            progressed_ = true;
        }
        if (content_.size() > kMaxContentBytes) {
            fault_ = "The answer is larger than any answer asked for";
            return false;
        }
    }
    return true;
}

Result<std::string> ChatStream::finish()
{
    if (!fault_ && !pending_.empty()) {
        // A last line without its line feed.
        std::string rest = std::move(pending_);
        pending_.clear();
        // This only moves a data line into data_; the next step then handles the event, whose
        // blank line never came. The results of both calls can be ignored because fault_ is
        // checked afterwards.
        handle_line(rest);
    }
    if (!fault_ && !data_.empty()) {
        std::string data = std::move(data_);
        data_.clear();
        handle_event(data);
    }
    if (fault_) {
        return fail(*fault_);
    }
    // A connection can close in good order in the middle of an answer. Without either end mark the
    // text is not returned.
    if (!finished_ && !done_) {
        return fail(std::string("The answer ended before it was complete"));
    }
    return content_;
}

} // namespace zenfold::ai::stream
