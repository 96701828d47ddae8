#include "lib/dispatcher.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zenfold {

const std::string& CommandArgs::text(std::string_view key) const
{
    return texts_.find(key)->second;
}

const std::vector<std::string>& CommandArgs::text_list(std::string_view key) const
{
    return lists_.find(key)->second;
}

void Dispatcher::add_sync(std::string name, std::vector<ArgSpec> args, SyncBody body)
{
    commands_[std::move(name)] = Command{std::move(args), std::move(body), {}};
}

void Dispatcher::add_async(std::string name, std::vector<ArgSpec> args, AsyncBody body)
{
    commands_[std::move(name)] = Command{std::move(args), {}, std::move(body)};
}

bool Dispatcher::has(std::string_view name) const
{
    return commands_.find(name) != commands_.end();
}

std::vector<std::string> Dispatcher::names() const
{
    std::vector<std::string> result;
    for (const auto& [name, command] : commands_) {
        result.push_back(name);
    }
    return result;
}

std::string Dispatcher::not_found_message(std::string_view name)
{
    return "command " + std::string(name) + " not found";
}

std::string Dispatcher::invalid_argument_message(std::string_view key, std::string_view command,
                                                 std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Result<CommandArgs> Dispatcher::take_args(const std::string& name, const Command& command, const nlohmann::json& args)
{
    CommandArgs taken;
    for (const ArgSpec& spec : command.args) {
        const nlohmann::json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(spec.key);
            if (it != args.end()) {
                value = &*it;
            }
        }
        if (value == nullptr) {
            return fail(invalid_argument_message(spec.key, name, "missing required key " + spec.key));
        }
        if (spec.type == ArgType::Text) {
            if (!value->is_string()) {
                return fail(invalid_argument_message(spec.key, name,
                                                     std::string("expected a string, found ") + value->type_name()));
            }
            taken.texts_[spec.key] = value->get<std::string>();
            continue;
        }
        if (!value->is_array()) {
            return fail(invalid_argument_message(
                spec.key, name, std::string("expected a list of strings, found ") + value->type_name()));
        }
        std::vector<std::string> list;
        list.reserve(value->size());
        for (const auto& element : *value) {
            if (!element.is_string()) {
                return fail(invalid_argument_message(spec.key, name,
                                                     std::string("expected a list of strings, found an element of "
                                                                 "type ") +
                                                         element.type_name()));
            }
            list.push_back(element.get<std::string>());
        }
        taken.lists_[spec.key] = std::move(list);
    }
    return taken;
}

Reply reply_from(const CommandResult& result)
{
    if (result.ok()) {
        return Reply{Reply::Kind::Ok, result.value()};
    }
    return Reply{Reply::Kind::Error, nlohmann::ordered_json(result.error())};
}

namespace {

CommandResult internal_failure(const std::string& command, const char* what)
{
    return fail("command " + command + " failed unexpectedly: " + what);
}

} // namespace

void Dispatcher::dispatch(const std::string& name, const nlohmann::json& args, const CallContext& context,
                          const Resolver& resolve) const
{
    auto found = commands_.find(name);
    if (found == commands_.end()) {
        resolve(Reply{Reply::Kind::NotFound, nlohmann::ordered_json(not_found_message(name))});
        return;
    }
    const Command& command = found->second;

    if (command.sync) {
        auto taken = take_args(name, command, args);
        if (!taken) {
            resolve(Reply{Reply::Kind::InvalidArgument, nlohmann::ordered_json(taken.error())});
            return;
        }
        CommandResult result = [&]() -> CommandResult {
            try {
                return command.sync(context, *taken);
            } catch (const std::exception& error) {
                return internal_failure(name, error.what());
            }
        }();
        resolve(reply_from(result));
        return;
    }

    // The task takes its arguments itself, as a late check would; the table never changes while the
    // application runs, so the body outlives the task.
    const AsyncBody* body = &command.async;
    const Command* declaration = &command;
    boost::asio::co_spawn(
        context.app.runtime(),
        [name, args, context, resolve, body, declaration]() -> boost::asio::awaitable<void> {
            auto taken = take_args(name, *declaration, args);
            if (!taken) {
                resolve(Reply{Reply::Kind::InvalidArgument, nlohmann::ordered_json(taken.error())});
                co_return;
            }
            std::optional<CommandResult> result;
            try {
                result.emplace(co_await (*body)(context, std::move(*taken)));
            } catch (const std::exception& error) {
                result.emplace(internal_failure(name, error.what()));
            }
            resolve(reply_from(*result));
        },
        [](const std::exception_ptr&) {});
}

} // namespace zenfold
