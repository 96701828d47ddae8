#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace zenfold {

// One JSON document with nothing around it but whitespace, in which no object names a key twice (at any depth).
// The error is the reader's description, or "duplicate field `{key}`".
Result<nlohmann::json> parse_strict_json(std::string_view text);

} // namespace zenfold
