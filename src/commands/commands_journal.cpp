#include <charconv>
#include <cstddef>
#include <string>

#include "journal/journal.hpp"
#include "commands/command_modules.hpp"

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
    table.add_sync("list_filings", {{"limit", ArgType::Text}, {"offset", ArgType::Text}},
                   [](const CallContext& call, const CommandArgs& args) -> CommandResult {
                       auto limit = count_argument("limit", args.text("limit"));
                       if (!limit) {
                           return fail(limit.error());
                       }
                       auto offset = count_argument("offset", args.text("offset"));
                       if (!offset) {
                           return fail(offset.error());
                       }
                       return journal::list_filings(call.app, *limit, *offset);
                   });
    table.add_sync("undo_filing", {{"id", ArgType::Text}},
                   [](const CallContext& call, const CommandArgs& args) -> CommandResult {
                       return journal::undo_filing(call.app, args.text("id"));
                   });
}

} // namespace zenfold
