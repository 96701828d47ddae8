#include "ai/agents/agents.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/agents/detail.hpp"
#include "lib/environment.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace zenfold::ai {
namespace {

using detail::json_literal;
using detail::kTemplateAllowance;
using detail::parse_category_response;
using detail::parse_summary_response;
using detail::strip_raw_answer;
using detail::trim;

// ["a", "b"]: each text quoted and escaped, for log lines.
std::string quoted_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += json_literal(items[i]);
    }
    out += "]";
    return out;
}

std::size_t token_upper_bound(const std::vector<Message>& messages)
{
    std::size_t bytes = kTemplateAllowance;
    for (const auto& message : messages) {
        bytes += message.content.size();
    }
    return bytes;
}

// The messages that `build` makes of `text`, with `text` cut (by characters, measured in the server's tokens)
// until the prompt fits kPromptTokens. When the server cannot count, the messages go as they are and the server
// decides; when not even the prompt without the text fits, the text is left out.
std::vector<Message> fit_prompt(const LlamaServerClient& client,
                                const std::function<std::vector<Message>(const std::optional<std::string>&)>& build,
                                const std::optional<std::string>& text)
{
    auto messages = build(text);
    if (!text || text->empty() || token_upper_bound(messages) <= prompts::kPromptTokens) {
        return messages;
    }
    auto total = client.count_prompt_tokens(messages);
    if (!total || *total <= prompts::kPromptTokens) {
        return messages;
    }
    auto without_text = client.count_prompt_tokens(build(std::nullopt));
    if (!without_text || *without_text >= prompts::kPromptTokens) {
        return build(std::nullopt);
    }
    const std::size_t fixed = *without_text;
    std::size_t chars = utf8::char_count(*text);
    std::size_t tokens = *total;
    for (int attempt = 0; attempt < 8 && tokens > fixed; ++attempt) {
        // Keep the share of the text that the room left allows, a little less so the next count lands below.
        const double share = static_cast<double>(prompts::kPromptTokens - fixed) / static_cast<double>(tokens - fixed);
        chars = static_cast<std::size_t>(static_cast<double>(chars) * std::min(share, 1.0) * 0.95);
        if (chars == 0) {
            break;
        }
        messages = build(prompts::cut_text(*text, chars));
        auto counted = client.count_prompt_tokens(messages);
        if (!counted || *counted <= prompts::kPromptTokens) {
            return messages;
        }
        tokens = *counted;
    }
    return build(std::nullopt);
}

// The category question fitted into kPromptTokens. The guidance is optional and goes first: the oldest examples
// are dropped until the prompt fits, then the descriptions, and only then is the summary cut (fit_prompt). A
// server that cannot count tokens (most model servers other than llama-server) is measured by an estimate of
// two bytes a token: file names, summaries and descriptions are words, which take three to four bytes a token
// in English and about three in Chinese, while the full byte count would leave no room for any guidance beside
// the instructions.
std::vector<Message> fit_category_prompt(const LlamaServerClient& client, std::string_view file_name,
                                         std::string_view file_extension, const std::string& summary,
                                         const std::vector<std::string>& categories, std::string_view user_profile,
                                         const CategoryGuidance& guidance)
{
    auto build = [&](const std::optional<std::string>& cut, std::size_t examples, bool hints) {
        CategoryGuidance kept;
        if (hints) {
            kept.hints = guidance.hints;
        }
        const std::size_t count = std::min(examples, guidance.examples.size());
        kept.examples.assign(guidance.examples.begin(), guidance.examples.begin() + static_cast<std::ptrdiff_t>(count));
        // The user's names are examples too: the same count of the newest are kept.
        kept.ask_name = guidance.ask_name;
        kept.document_date = guidance.document_date;
        const std::size_t named = std::min(examples, guidance.name_examples.size());
        kept.name_examples.assign(guidance.name_examples.begin(),
                                  guidance.name_examples.begin() + static_cast<std::ptrdiff_t>(named));
        return prompts::category_messages(file_name, file_extension, cut.value_or(std::string()), categories,
                                          user_profile, kept);
    };
    auto without_guidance = [&] {
        return fit_prompt(
            client, [&](const std::optional<std::string>& cut) { return build(cut, 0, false); }, summary);
    };
    if (guidance.empty()) {
        return without_guidance();
    }
    // category_messages takes at most kMaxExamples of them, skipping those of categories no longer listed.
    const std::size_t all = std::max(guidance.examples.size(), guidance.name_examples.size());
    auto messages = build(summary, all, true);
    if (token_upper_bound(messages) <= prompts::kPromptTokens) {
        return messages;
    }
    auto fits = [&](const std::vector<Message>& candidate) {
        auto counted = client.count_prompt_tokens(candidate);
        const std::size_t tokens =
            counted ? *counted : kTemplateAllowance + (token_upper_bound(candidate) - kTemplateAllowance) / 2;
        return tokens <= prompts::kPromptTokens;
    };
    if (fits(messages)) {
        return messages;
    }
    // The most examples (newest first) that fit beside the descriptions: fewer examples never make a longer
    // prompt, so the count is found by halving.
    std::size_t low = 0;
    std::size_t high = all; // does not fit
    if (fits(build(summary, 0, true))) {
        while (high - low > 1) {
            const std::size_t middle = low + (high - low) / 2;
            if (fits(build(summary, middle, true))) {
                low = middle;
            } else {
                high = middle;
            }
        }
        return build(summary, low, true);
    }
    return without_guidance();
}

} // namespace

void keep_what_the_prompt_uses(std::string& content)
{
    const std::size_t end = utf8::char_offset(content, prompts::kMaxContentChars + 1);
    if (end < content.size()) {
        content.resize(end);
        content.shrink_to_fit();
    }
}

Result<std::string> summarize_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                      std::string_view file_extension, std::string_view content_type,
                                      std::uint64_t file_size, const std::optional<std::string>& content,
                                      const RequestWatch& watch)
{
    std::optional<std::string> text;
    if (content && !content->empty()) {
        text = prompts::cut_text(*content, prompts::kMaxContentChars);
    }
    auto messages = fit_prompt(
        client,
        [&](const std::optional<std::string>& cut) {
            return prompts::summary_messages(file_name, file_extension, content_type, file_size, cut);
        },
        text);
    log::line("Sending summarization request to Llama server");
    auto answer = client.chat_completion(messages, watch);
    if (!answer) {
        return answer;
    }
    auto parsed = parse_summary_response(*answer);
    if (parsed) {
        log::line_or_debug("Summary keywords: " + std::to_string(parsed->keywords.size()) + " keywords",
                           "Summary keywords: " + quoted_list(parsed->keywords));
        return std::string(trim(parsed->summary));
    }
    log::line_or_debug("Failed to parse JSON response: " + loggable_error(parsed.error()) +
                           ", falling back to raw text",
                       "Failed to parse JSON response: " + parsed.error() + ", falling back to raw text");
    return strip_raw_answer(*answer);
}

Result<std::string> categorize_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                       std::string_view file_extension, std::string_view summary,
                                       const std::vector<std::string>& categories, std::string_view user_profile,
                                       const RequestWatch& watch, const CategoryGuidance& guidance)
{
    CategoryGuidance without_name = guidance;
    without_name.ask_name = false;
    auto answer = categorize_and_name_with_ai(client, file_name, file_extension, summary, categories, user_profile,
                                              watch, without_name);
    if (!answer) {
        return fail(answer);
    }
    return std::move(answer->category);
}

Result<CategoryAnswer> categorize_and_name_with_ai(const LlamaServerClient& client, std::string_view file_name,
                                                   std::string_view file_extension, std::string_view summary,
                                                   const std::vector<std::string>& categories,
                                                   std::string_view user_profile, const RequestWatch& watch,
                                                   const CategoryGuidance& guidance)
{
    // The summary is the model's own answer: long noise from a model is cut like a long text.
    auto messages = fit_category_prompt(client, file_name, file_extension, std::string(summary), categories,
                                        user_profile, guidance);
    // The user message holds the summary and the user's profile: shown only in debug mode.
    log::line_or_debug("Sending categorization request to Llama server",
                       "Sending categorization request to Llama server " + json_literal(messages[1].content));
    const std::string schema = prompts::category_schema(categories, guidance.ask_name);
    auto answer = client.chat_completion(messages, watch, &schema);
    if (!answer) {
        return fail(answer);
    }

    std::string compared;
    std::optional<std::string> reason;
    std::optional<std::string> name;
    auto parsed = parse_category_response(*answer);
    if (parsed) {
        compared = std::string(trim(parsed->category));
        reason = std::move(parsed->reason);
        if (guidance.ask_name) {
            name = std::move(parsed->name);
        }
        log::line("categories: " + quoted_list(categories));
    } else {
        log::line_or_debug("Failed to parse JSON response: " + loggable_error(parsed.error()) +
                               ", falling back to raw text",
                           "Failed to parse JSON response: " + parsed.error() + ", falling back to raw text");
        compared = strip_raw_answer(*answer);
    }
    for (const auto& category : categories) {
        if (ascii_lower(compared) == ascii_lower(category)) {
            if (reason) {
                log::debug_line("Category reason: " + *reason);
            }
            if (name) {
                log::debug_line("Proposed name: " + *name);
            }
            return CategoryAnswer{category, std::move(name)};
        }
    }
    return fail("AI response '" + compared + "' not in available categories");
}

} // namespace zenfold::ai
