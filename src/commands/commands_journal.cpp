#include "commands/command_modules.hpp"
#include "journal/journal.hpp"
#include "lib/blocking.hpp"

namespace zenfold {

void register_journal_commands(Dispatcher& table)
{
    // Both read the journal file, and an undo moves a file, perhaps back to a slow device: on the pool for file
    // work, so the event loop keeps drawing.
    table.add_async("list_filings", {{"limit", ArgType::Count}, {"offset", ArgType::Count}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            return journal::list_filings(app, args.count("limit"), args.count("offset"));
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
    table.add_async("undo_filing", {{"id", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            return journal::undo_filing(app, args.text("id"));
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
    // "Move to Trash" for a file the library already held: to the desktop's trash, never deleted outright.
    table.add_async("trash_filing", {{"id", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            return journal::trash_filing(app, args.text("id"));
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
}

} // namespace zenfold
