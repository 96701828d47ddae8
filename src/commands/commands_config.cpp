#include "commands/command_modules.hpp"
#include "config/config.hpp"
#include "downloads/downloads.hpp"

namespace zenfold {

void register_config_commands(Dispatcher& table)
{
    table.add_sync("load_config", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        return answer(config::load_config(call.app));
    });
    table.add_sync("save_config", {{"config", ArgType::Text}},
                   [](const CallContext& call, const CommandArgs& args) -> CommandResult {
                       if (auto saved = config::save_config(call.app, args.text("config")); !saved) {
                           return fail(saved);
                       }
                       // Switching the Downloads monitor on or off takes effect with the save; the pages learn of
                       // the outcome through its status event.
                       downloads::apply(call.app);
                       apply_ocr_languages(call.app);
                       return nlohmann::json(nullptr);
                   });
    table.add_sync("validate_config", {{"config", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       return answer(config::validate_config(args.text("config")));
                   });
}

} // namespace zenfold
