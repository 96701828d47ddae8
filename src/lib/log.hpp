#pragma once

#include <iosfwd>
#include <string_view>

namespace zenfold::log {

// The back end's diagnostic lines. The desktop app writes them to standard output; a host whose standard output
// carries a protocol (zenfold-cli) points them elsewhere. Each call writes one whole line, never interleaved with
// another thread's line.
//
// Started from a desktop menu, standard output ends up in the session's journal, so lines name kinds, sizes,
// categories and decisions, never what a document says: no extracted text, summaries, model answers, prompts,
// user profile or whole configuration. Those go through debug_line, which writes only when the user asked for
// them with ZENFOLD_LOG=debug.
void line(std::string_view text);

// Errors of background threads; standard error by default. The same rule holds: no document text.
void error_line(std::string_view text);

// Whether ZENFOLD_LOG=debug was set when the first line was logged (or set_debug_enabled said so since). Callers
// check it before building a costly debug line.
bool debug_enabled();
// A diagnostic line that may carry document text or personal data: written to the line stream only in debug mode.
void debug_line(std::string_view text);
// `detailed` in debug mode, else `plain`: one line either way, for the many places where a line's plain form
// names a decision and its detailed form adds the text behind it.
void line_or_debug(std::string_view plain, std::string_view detailed);

// Redirect the diagnostic lines. The stream must outlive every later call.
void set_line_stream(std::ostream& stream);
void set_error_stream(std::ostream& stream);
// Overrides what ZENFOLD_LOG said (for tests and hosts that take the choice from elsewhere).
void set_debug_enabled(bool enabled);

} // namespace zenfold::log
