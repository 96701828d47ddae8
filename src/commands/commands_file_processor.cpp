/*
 * Turns documents into JSON for the pages and brings the document readers' text recognition
 * languages in line with the saved configuration. The two processing rows fetch the readers first,
 * then run the whole extraction as one job on the file pool, and the coroutine passes the job's
 * answer on. apply_ocr_languages reaches the readers through the same file_processor::readers
 * call.
 */
#include "commands/command_modules.hpp"
#include "config/config.hpp"
#include "file_processor/file_processor.hpp"
#include "lib/blocking.hpp"
#include "lib/log.hpp"

namespace zenfold {

void apply_ocr_languages(const AppHandle& app)
{
    // Read only when the file is there: before onboarding there is no choice to apply, and nothing is created.
    std::vector<std::string> languages;
    // The list stays empty when there is no path, no file or no loadable record, and that empty
    // list is then compared and applied below like a saved one.
    if (auto path = config::get_config_path(app); path && std::filesystem::exists(*path)) {
        if (auto config = config::load_config_record(app)) {
            languages = config->ocr_languages;
        }
    }
    auto readers = file_processor::readers(app);
    file_processor::ReaderSettings settings = readers->settings();
    // settings is a copy, so configure gets the other settings back as they were. The comparison
    // minds order: the same two languages saved the other way round count as a change.
    if (settings.ocr_languages != languages) {
        settings.ocr_languages = std::move(languages);
        readers->configure(settings);
    }
}

// Extraction reads whole documents, perhaps from a slow device: it runs on the pool for file work so that the
// event loop keeps drawing.
void register_file_processor_commands(Dispatcher& table)
{
    table.add_async("process_file_command", {{"filePath", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        // The readers are fetched while the lambda is built, before the job
                        // reaches the pool, and args moves in with them, so the job owns what it
                        // uses.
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
                                // One failed file does not fail the call: it is logged and left
                                // out. Three paths with the second failing give an array of two,
                                // so results cannot be matched to paths by position.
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
    // The languages Settings offers for text recognition in scans and photos.
    table.add_sync("list_ocr_languages", {}, [](const CallContext&, const CommandArgs&) -> CommandResult {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& language : file_processor::ocr_languages()) {
            list.push_back(
                {{"code", language.code}, {"name", language.name}, {"chosen_by_default", language.chosen_by_default}});
        }
        return list;
    });
}

} // namespace zenfold
