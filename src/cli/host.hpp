#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zenfold::cli {

// The headless host: the same command table, setup hook and exit handling as the desktop app, with one open
// window labelled "main" whose events go to `out`. Diagnostic lines go to `err`, so `out` carries only the
// protocol.

// `invoke <command> ['<json object>']`. Returns the process exit status: 0 with the result as compact JSON on
// one line, 1 with the command's error as a JSON string, 2 when the call is rejected before the command runs.
int run_invoke(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// `serve`: one request per line, {"id":ID,"cmd":NAME,"args":{...}}; one reply per line, {"id":ID,"ok":RESULT}
// or {"id":ID,"error":TEXT}; one line per event, {"event":NAME,"payload":PAYLOAD}. At end of input the exit
// handling runs and the status is 0. Only one `serve` (or desktop app) runs per user: a second one writes
// "Zenfold is already running" to `err` and returns 1 at once.
int run_serve(std::istream& in, std::ostream& out, std::ostream& err);

} // namespace zenfold::cli
