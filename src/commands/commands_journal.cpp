#include <charconv>
#include <cstddef>
#include <string>

#include "commands/command_modules.hpp"
#include "journal/journal.hpp"
#include "lib/blocking.hpp"

namespace zenfold {
namespace {

// The table's keyed arguments are texts and lists of texts, so counts travel as decimal text ("10").
Result<std::size_t> count_argument(const std::string& key, const std::string& text)
{
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return fail("Invalid " + key + ": expected a whole number written as text, found \"" + text + "\"");
    }
    return value;
}

} // namespace

void register_journal_commands(Dispatcher& table)
{
    // Both read the journal file, and an undo moves a file, perhaps back to a slow device: on the pool for file
    // work, so the event loop keeps drawing.
    table.add_async("list_filings", {{"limit", ArgType::Text}, {"offset", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            auto limit = count_argument("limit", args.text("limit"));
                            if (!limit) {
                                return fail(limit.error());
                            }
                            auto offset = count_argument("offset", args.text("offset"));
                            if (!offset) {
                                return fail(offset.error());
                            }
                            return journal::list_filings(app, *limit, *offset);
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
}

} // namespace zenfold
