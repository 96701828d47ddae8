#include "commands/command_modules.hpp"
#include "downloads/downloads.hpp"

namespace zenfold {

void register_downloads_commands(Dispatcher& table)
{
    // The Downloads monitor's state as the switch's line shows it, after applying the saved configuration again (so
    // a Downloads folder created since the last save is picked up).
    table.add_sync("downloads_monitor_status", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        return downloads::to_json(downloads::apply(call.app));
    });
}

} // namespace zenfold
