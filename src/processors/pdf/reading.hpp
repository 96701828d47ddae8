#pragma once

// The PDF reader's two ways through a document, each on its own, so tests can check that they agree.

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace zenfold::processors::pdf {

// The text from a copy of the first pages alone; nothing when that way cannot settle the result.
std::optional<std::string> read_first_pages(std::string_view data);

// The text from the whole document, parsed in full.
Result<std::string> read_whole(std::string_view data);

} // namespace zenfold::processors::pdf
