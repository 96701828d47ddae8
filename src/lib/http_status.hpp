#pragma once

#include <string>

namespace zenfold {

// "404 Not Found": the status code and its standard reason phrase, or the code alone when it has none.
std::string http_status_text(long status);

} // namespace zenfold
