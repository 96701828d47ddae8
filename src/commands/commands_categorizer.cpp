#include <string>

#include "categorizer/categorizer.hpp"
#include "commands/command_modules.hpp"

namespace zenfold {

// What the pipeline is doing now, and the user's way to skip the model for one file.
void register_categorizer_commands(Dispatcher& table)
{
    table.add_sync("list_in_progress", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        return categorizer::list_in_progress(call.app);
    });
    table.add_sync("in_progress_batch", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        return categorizer::in_progress_batch(call.app);
    });
    // Moves a file when it has no task yet, perhaps to a slow device: asynchronous, like every move.
    table.add_async("file_by_rules_now", {{"name", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto filed = co_await categorizer::file_by_rules_now(call.app, args.text("name"));
                        if (!filed) {
                            co_return fail(filed.error());
                        }
                        co_return nlohmann::json(nullptr);
                    });
}

} // namespace zenfold
