#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands/command_modules.hpp"
#include "fs_utils/fs_utils.hpp"
#include "journal/journal.hpp"
#include "lib/blocking.hpp"
#include "library/library.hpp"

namespace zenfold {

// The three moves run on the pool for file work: a copy from a USB stick or a network share can take minutes,
// and the event loop must keep drawing meanwhile. Each call still gets exactly one answer.
void register_fs_utils_commands(Dispatcher& table)
{
    table.add_sync("directory_exists", {{"path", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       return nlohmann::json(fs_utils::directory_exists(args.text("path")));
                   });
    table.add_sync("create_directory", {{"path", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) -> CommandResult {
                       return answer(fs_utils::create_directory(args.text("path")));
                   });
    table.add_sync("get_app_data_dir", {}, [](const CallContext& call, const CommandArgs&) -> CommandResult {
        return answer(fs_utils::get_app_data_dir(call.app));
    });
    table.add_async("move_file", {{"source", ArgType::Text}, {"destination", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [args = std::move(args), moves = fs_utils::moves(call.app)]() -> CommandResult {
                            return answer(fs_utils::move_file(*moves, args.text("source"), args.text("destination")));
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
    table.add_async("move_files", {{"sources", ArgType::TextList}, {"destinationDir", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            if (auto allowed = library::refuse_folders_in_library(app, args.text_list("sources"));
                                !allowed) {
                                return fail(allowed);
                            }
                            // Remembers where each file came from, for the filing journal's records and undo.
                            return answer(journal::move_files_remembering_origins(app, args.text_list("sources"),
                                                                                  args.text("destinationDir")));
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
    // How many files a move_files of the same arguments would move (a folder counts its files), so the drop zone
    // can say so before the move; refuses what move_files refuses about folders.
    table.add_async("count_dropped_files", {{"sources", ArgType::TextList}, {"destinationDir", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            const auto& sources = args.text_list("sources");
                            if (auto allowed = library::refuse_folders_in_library(app, sources); !allowed) {
                                return fail(allowed);
                            }
                            auto plan = fs_utils::plan_moves(sources, args.text("destinationDir"));
                            if (!plan) {
                                return fail(plan);
                            }
                            // Sources that do not exist are skipped by the move, so they are not counted.
                            std::size_t count = 0;
                            for (const std::string& file : plan->files) {
                                std::error_code missing;
                                count += std::filesystem::exists(file, missing) ? 1 : 0;
                            }
                            return nlohmann::json(count);
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
    table.add_async("merge_category", {{"sourceCategory", ArgType::Text}, {"targetCategory", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            const std::string& target = args.text("targetCategory");
                            std::vector<fs_utils::FileMove> moved;
                            auto merged = library::merge_category(app, args.text("sourceCategory"), target, moved);
                            // The journal follows the files that moved, also those moved before a merge stopped.
                            auto followed = journal::follow_moved_files(app, moved, target);
                            if (!merged) {
                                return fail(merged);
                            }
                            if (!followed) {
                                return fail(followed);
                            }
                            return answer(merged);
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
}

} // namespace zenfold
