#include "commands/command_modules.hpp"
#include "file_watcher/file_watcher.hpp"

namespace zenfold {

void register_file_watcher_commands(Dispatcher& table)
{
    table.add_sync("start_file_watcher", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        if (auto started = file_watcher::start_file_watcher(call.app); !started) {
            return fail(started.error());
        }
        return nlohmann::json(nullptr);
    });
    table.add_sync("stop_file_watcher", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        file_watcher::stop_file_watcher(call.app);
        return nlohmann::json(nullptr);
    });
}

} // namespace zenfold
