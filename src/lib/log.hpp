#pragma once

#include <iosfwd>
#include <string_view>

namespace zenfold::log {

// The back end's diagnostic lines. The desktop app writes them to standard output; a host whose standard output
// carries a protocol (zenfold-cli) points them elsewhere. Each call writes one whole line, never interleaved with
// another thread's line.
void line(std::string_view text);

// Errors of background threads; standard error by default.
void error_line(std::string_view text);

// Redirect the diagnostic lines. The stream must outlive every later call.
void set_line_stream(std::ostream& stream);
void set_error_stream(std::ostream& stream);

} // namespace zenfold::log
