#pragma once

// Internal to the inference client: what its prompts, answers and requests share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/result.hpp"

namespace zenfold::ai::detail {

// Tokens of a chat prompt never outnumber its bytes (every token stands for at least one byte), plus what the
// chat template adds around the messages. Below this bound there is nothing to count.
inline constexpr std::size_t kTemplateAllowance = 128;

// A text as a JSON string literal; invalid UTF-8 becomes U+FFFD.
std::string json_literal(std::string_view text);

std::string_view trim(std::string_view text);

// ---- Reading answers: one JSON value, nothing around it but whitespace, no key twice in an object.

// Whitespace, then every leading and trailing double quote, then whitespace again: an answer that is not JSON.
std::string strip_raw_answer(std::string_view text);

// A field of a JSON object, and a field that must be a string.
Result<const nlohmann::json*> field(const nlohmann::json& object, const char* key);
Result<std::string> string_field(const nlohmann::json& object, const char* key);

struct SummaryResponse
{
    std::string summary;
    std::vector<std::string> keywords;
};
Result<SummaryResponse> parse_summary_response(std::string_view text);

struct CategoryResponse
{
    std::string category;
    std::string reason;
    // Read when the answer has it as a string; anything else there is ignored.
    std::optional<std::string> name;
};
Result<CategoryResponse> parse_category_response(std::string_view text);

// The message content of every choice of a chat answer, in order.
Result<std::vector<std::string>> parse_chat_response(std::string_view body);

} // namespace zenfold::ai::detail
