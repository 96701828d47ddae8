#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "categorizer/categorizer.hpp"
#include "commands/command_modules.hpp"
#include "lib/blocking.hpp"

namespace zenfold {
namespace {

// [{"word": ..., "category": ...}, ...], oldest first, as the settings window lists them.
nlohmann::ordered_json rules_json(const std::vector<categorizer::UserRule>& rules)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& rule : rules) {
        list.push_back({{"word", rule.word}, {"category", rule.category}});
    }
    return list;
}

} // namespace

// What the pipeline is doing now, the user's way to skip the model for one file, and the user's corrections and
// the rules learnt from them.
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
                        co_return answer(co_await categorizer::file_by_rules_now(call.app, args.text("name")));
                    });
    // A correction moves a file, perhaps on a slow device, and the rules are a file: all on the pool for file
    // work, so the event loop keeps drawing.
    table.add_async("refile", {{"id", ArgType::Text}, {"category", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            return categorizer::refile(app, args.text("id"), args.text("category"));
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
    // Review before filing. Each moves files or reads the review place: on the pool for file work.
    table.add_async("list_proposals", {}, [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
        auto work = [app = call.app]() -> CommandResult { return categorizer::list_proposals(app); };
        co_return co_await on_file_pool(call.app, std::move(work));
    });
    // A typed name goes with one id: a name per file would need a keyed map the argument types do not have, and the
    // row that sends it files one file.
    table.add_async("accept_proposals",
                    {{"ids", ArgType::TextList}, {"category", ArgType::Text, true}, {"name", ArgType::Text, true}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto optional_text = [&args](const char* key) {
                            return args.has(key) ? std::optional(args.text(key)) : std::nullopt;
                        };
                        co_return co_await categorizer::accept_proposals(
                            call.app, args.text_list("ids"), optional_text("category"), optional_text("name"));
                    });
    table.add_async("accept_all_proposals", {},
                    [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
                        co_return co_await categorizer::accept_all_proposals(call.app);
                    });
    table.add_async("return_proposals", {{"ids", ArgType::TextList}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            return categorizer::return_proposals(app, args.text_list("ids"));
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
    table.add_async("list_rules", {}, [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
        auto work = [app = call.app]() -> CommandResult {
            return answer(categorizer::load_user_rules(app), rules_json);
        };
        co_return co_await on_file_pool(call.app, std::move(work));
    });
    table.add_async("remove_rule", {{"word", ArgType::Text}},
                    [](CallContext call, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        auto work = [app = call.app, args = std::move(args)]() -> CommandResult {
                            return answer(categorizer::remove_user_rule(app, args.text("word")), rules_json);
                        };
                        co_return co_await on_file_pool(call.app, std::move(work));
                    });
}

} // namespace zenfold
