#include "commands/command_modules.hpp"
#include "fs_utils/fs_utils.hpp"

namespace zenfold {

void register_fs_utils_commands(Dispatcher& table)
{
    table.add_sync("directory_exists", {{"path", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       return nlohmann::json(fs_utils::directory_exists(args.text("path")));
                   });
    table.add_sync("create_directory", {{"path", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       if (auto created = fs_utils::create_directory(args.text("path")); !created) {
                           return fail(created.error());
                       }
                       return nlohmann::json(nullptr);
                   });
    table.add_sync("get_app_data_dir", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        auto dir = fs_utils::get_app_data_dir(call.app);
        if (!dir) {
            return fail(dir.error());
        }
        return nlohmann::json(std::move(*dir));
    });
    table.add_sync("move_file", {{"source", ArgType::Text}, {"destination", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       if (auto moved = fs_utils::move_file(args.text("source"), args.text("destination")); !moved) {
                           return fail(moved.error());
                       }
                       return nlohmann::json(nullptr);
                   });
    table.add_sync("move_files", {{"sources", ArgType::TextList}, {"destinationDir", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       auto moved = fs_utils::move_files(args.text_list("sources"), args.text("destinationDir"));
                       if (!moved) {
                           return fail(moved.error());
                       }
                       return nlohmann::json(std::move(*moved));
                   });
    table.add_sync("merge_category", {{"sourceCategory", ArgType::Text}, {"targetCategory", ArgType::Text}},
                   [](const CallContext& call, const CommandArgs& args) -> CommandResult {
                       auto count =
                           fs_utils::merge_category(call.app, args.text("sourceCategory"), args.text("targetCategory"));
                       if (!count) {
                           return fail(count.error());
                       }
                       return nlohmann::json(*count);
                   });
}

} // namespace zenfold
