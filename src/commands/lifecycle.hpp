#pragma once

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold {

// Runs once when the host's loop is ready and its first windows exist, before the first page call is served.
Result<void> run_setup_hook(const AppHandle& app);

// The exit handling for every exit-requested and exit event: logs "Exiting application", stops the Downloads monitor
// and the intake watcher, stops the inference server and waits for it, then asks the host to exit with status 0.
// Harmless when repeated.
void handle_exit_event(const AppHandle& app);

} // namespace zenfold
