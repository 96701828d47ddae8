#include "commands/lifecycle.hpp"

#include <cstdlib>

#include "ai/server/server.hpp"
#include "downloads/downloads.hpp"
#include "file_watcher/file_watcher.hpp"
#include "lib/log.hpp"

namespace zenfold {

Result<void> run_setup_hook(const AppHandle& app)
{
    return ai::setup(app);
}

void handle_exit_event(const AppHandle& app)
{
    log::line("Exiting application");
    // The services' threads end, so that nothing files a document while the application goes and nothing keeps it
    // alive; files still in the intake folder are filed at the next start.
    downloads::stop(app);
    file_watcher::stop_file_watcher(app);
    // A host that never ran the setup hook has no supervisor and so no server to stop.
    if (auto manager = ai::server_manager(app)) {
        if (auto stopped = ai::stop_server_blocking(app, *manager); !stopped) {
            log::error_line("Failed to stop server: " + stopped.error());
            std::_Exit(1);
        }
    }
    app.request_exit(0);
}

} // namespace zenfold
