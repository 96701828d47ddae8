/*
 * Setup does nothing and succeeds; the exit handler logs a line, then requests exit code 0.
 */
#include "lib/lifecycle.hpp"

#include "lib/log.hpp"

namespace zenfold {

Result<void> run_setup_hook(const AppHandle& /*app*/)
{
    return {};
}

void handle_exit_event(const AppHandle& app)
{
    log::line("Exiting application");
    app.request_exit(0);
}

} // namespace zenfold
