#include "commands/command_modules.hpp"
#include "file_processor/file_processor.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"

namespace zenfold {

// Extraction reads whole documents, perhaps from a slow device: it runs on the pool for file work so that the
// event loop keeps drawing.
void register_file_processor_commands(Dispatcher& table)
{
    table.add_async("process_file_command", {{"filePath", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [args = std::move(args),
                                     readers = file_processor::readers(call.app)]() -> CommandResult {
                            return answer(file_processor::process_file(*readers, args.text("filePath")),
                                          [](const auto& file) { return file_processor::to_json(file); });
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
    table.add_async("process_files_command", {{"filePaths", ArgType::TextList}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [args = std::move(args),
                                     readers = file_processor::readers(call.app)]() -> CommandResult {
                            nlohmann::ordered_json results = nlohmann::ordered_json::array();
                            for (const std::string& path : args.text_list("filePaths")) {
                                auto file = file_processor::process_file(*readers, path);
                                if (!file) {
                                    log::error_line("Error processing file " + path + ": " + file.error());
                                    continue;
                                }
                                results.push_back(file_processor::to_json(*file));
                            }
                            return results;
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
}

} // namespace zenfold
