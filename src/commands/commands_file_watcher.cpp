#include "commands/command_modules.hpp"
#include "downloads/downloads.hpp"
#include "file_watcher/file_watcher.hpp"

namespace zenfold {

void register_file_watcher_commands(Dispatcher& table)
{
    table.add_sync("start_file_watcher", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        // The readers learn the saved text recognition languages before the first file arrives.
        apply_ocr_languages(call.app);
        if (auto started = file_watcher::start_file_watcher(call.app); !started) {
            return fail(started);
        }
        // The Downloads monitor feeds the intake folder, so it runs while the pipeline does (when switched on).
        downloads::start(call.app);
        return nlohmann::json(nullptr);
    });
    table.add_sync("stop_file_watcher", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        downloads::stop(call.app);
        file_watcher::stop_file_watcher(call.app);
        return nlohmann::json(nullptr);
    });
}

} // namespace zenfold
