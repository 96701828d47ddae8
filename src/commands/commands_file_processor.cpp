#include "commands/command_modules.hpp"
#include "file_processor/file_processor.hpp"
#include "lib/log.hpp"

namespace zenfold {

void register_file_processor_commands(Dispatcher& table)
{
    table.add_sync("process_file_command", {{"filePath", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       auto file = file_processor::process_file(args.text("filePath"));
                       if (!file) {
                           return fail(file.error());
                       }
                       return file_processor::to_json(*file);
                   });
    table.add_sync("process_files_command", {{"filePaths", ArgType::TextList}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       nlohmann::ordered_json results = nlohmann::ordered_json::array();
                       for (const std::string& path : args.text_list("filePaths")) {
                           auto file = file_processor::process_file(path);
                           if (!file) {
                               log::error_line("Error processing file " + path + ": " + file.error());
                               continue;
                           }
                           results.push_back(file_processor::to_json(*file));
                       }
                       return results;
                   });
}

} // namespace zenfold
