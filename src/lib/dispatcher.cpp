/*
 * Holds the table of commands and turns a call by name with JSON arguments into one run of a
 * registered body. A call goes through dispatch, which looks the name up, has check_args compare
 * the JSON with the command's declared arguments, and hands the resulting CommandArgs to the body.
 * What the body returns becomes a Reply passed to the caller's resolver. Synchronous bodies run on
 * the calling thread, asynchronous ones as coroutines on the application's runtime pool. Values
 * are converted to their declared types during the check, so the accessors of CommandArgs read
 * them without checking again.
 */
#include "lib/dispatcher.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/numbers.hpp"

namespace zenfold {

// False for an optional argument that was left out or sent as null, since check_args stores
// nothing for either. An empty list that was sent is stored and counts as present.
bool CommandArgs::has(std::string_view key) const
{
    return values_.contains(key) || lists_.contains(key);
}

// The key must be present: the lookup is dereferenced unchecked, so ask has() first for an
// optional argument. The same holds for the other accessors. The reference points into this object
// and must not outlive it.
const std::string& CommandArgs::text(std::string_view key) const
{
    return values_.find(key)->second.get_ref<const std::string&>();
}

const std::vector<std::string>& CommandArgs::text_list(std::string_view key) const
{
    return lists_.find(key)->second;
}

std::uint64_t CommandArgs::count(std::string_view key) const
{
    return values_.find(key)->second.get<std::uint64_t>();
}

bool CommandArgs::flag(std::string_view key) const
{
    return values_.find(key)->second.get<bool>();
}

double CommandArgs::number(std::string_view key) const
{
    return values_.find(key)->second.get<double>();
}

namespace {

// What a bad value was, for the message: texts quoted, numbers as written, other values by their type.
std::string shown(const nlohmann::json& value)
{
    // dump() keeps the quotes of a text, so a message tells the text "-1" from the number -1.
    if (value.is_string() || value.is_number()) {
        return value.dump();
    }
    return value.type_name();
}

// A whole number from 0. Pages send JSON numbers, which are doubles in a page, so 10.0 counts as 10; older
// callers send the digits as text.
Result<std::uint64_t> count_value(const nlohmann::json& value)
{
    const std::string expected =
        "expected a whole number from 0 to " + std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", found ";
    // Must come before the signed test: is_number_integer() is also true for unsigned values, and
    // one above the signed 64-bit maximum would turn negative when read as int64_t.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) {
            return fail(expected + shown(value));
        }
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^64, the first double past the range.
        constexpr double kPastRange = 18446744073709551616.0;
        // The range is tested before the cast because converting a double that does not fit the
        // target is undefined. 10.5 fails the floor comparison and -1.0 the sign test. The upper
        // bound is exclusive, as 2^64 itself no longer fits.
        if (!std::isfinite(number) || number != std::floor(number) || number < 0 || number >= kPastRange) {
            return fail(expected + shown(value));
        }
        return static_cast<std::uint64_t>(number);
    }
    if (value.is_string()) {
        if (auto parsed = parse_unsigned<std::uint64_t>(value.get_ref<const std::string&>())) {
            return *parsed;
        }
        return fail(expected + shown(value));
    }
    return fail(expected + shown(value));
}

// Takes a JSON boolean or exactly the texts "true" and "false"; "True", 1 and 0 are refused.
Result<bool> flag_value(const nlohmann::json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_string() && (value == "true" || value == "false")) {
        return value == "true";
    }
    return fail("expected true or false, found " + shown(value));
}

// Returns the value in the one JSON type that the matching accessor reads, not always the type
// that was sent. Numbers are stricter than counts: the text "3" fails as a Number, while the
// integer 3 is stored as 3.0.
Result<nlohmann::json> checked_value(ArgType type, const nlohmann::json& value)
{
    switch (type) {
    case ArgType::Text:
        if (!value.is_string()) {
            return fail(std::string("expected a string, found ") + value.type_name());
        }
        return value;
    case ArgType::Count: {
        auto count = count_value(value);
        if (!count) {
            return fail(count);
        }
        return nlohmann::json(*count);
    }
    case ArgType::Flag: {
        auto flag = flag_value(value);
        if (!flag) {
            return fail(flag);
        }
        return nlohmann::json(*flag);
    }
    case ArgType::Number:
        if (!value.is_number()) {
            return fail(std::string("expected a number, found ") + value.type_name());
        }
        return nlohmann::json(value.get<double>());
    // Lists are kept apart from single values and check_args handles them itself, so this case
    // ends in the failure below.
    case ArgType::TextList:
        break;
    }
    return fail("not a single value");
}

} // namespace

// Walks the declared arguments rather than the sent ones, so unknown keys are ignored and the
// first bad argument in declaration order is the one reported. Arguments that are not an object
// count as having no keys, which is enough for a command whose arguments are all optional.
Result<CommandArgs> check_args(std::string_view command, const std::vector<ArgSpec>& specs, const nlohmann::json& args)
{
    CommandArgs taken;
    for (const ArgSpec& spec : specs) {
        const nlohmann::json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(spec.key);
            // Null means "left out" only for an optional argument. For a required one it goes on
            // to the type check and fails there, for example with "expected a string, found null".
            if (it != args.end() && !(spec.optional && it->is_null())) {
                value = &*it;
            }
        }
        if (value == nullptr) {
            if (spec.optional) {
                continue;
            }
            return fail(Dispatcher::invalid_argument_message(spec.key, command, "missing required key " + spec.key));
        }
        if (spec.type != ArgType::TextList) {
            auto checked = checked_value(spec.type, *value);
            if (!checked) {
                return fail(Dispatcher::invalid_argument_message(spec.key, command, checked.error()));
            }
            taken.values_[spec.key] = std::move(*checked);
            continue;
        }
        if (!value->is_array()) {
            return fail(Dispatcher::invalid_argument_message(
                spec.key, command, std::string("expected a list of strings, found ") + value->type_name()));
        }
        std::vector<std::string> list;
        list.reserve(value->size());
        // One element that is not a string refuses the whole list; nothing is skipped or
        // converted.
        for (const auto& element : *value) {
            if (!element.is_string()) {
                return fail(Dispatcher::invalid_argument_message(
                    spec.key, command,
                    std::string("expected a list of strings, found an element of type ") + element.type_name()));
            }
            list.push_back(element.get<std::string>());
        }
        taken.lists_[spec.key] = std::move(list);
    }
    return taken;
}

// Registering a name again replaces the earlier command, even one of the other kind. The async
// body stays empty.
void Dispatcher::add_sync(std::string name, std::vector<ArgSpec> args, SyncBody body)
{
    commands_[std::move(name)] = Command{std::move(args), std::move(body), {}};
}

// Leaves the sync body empty, which is how dispatch recognises an asynchronous command.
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

// With key "limit", command "list" and reason "missing required key limit" this gives: invalid
// args `limit` for command `list`: missing required key limit.
std::string Dispatcher::invalid_argument_message(std::string_view key, std::string_view command,
                                                 std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Reply reply_from(const CommandResult& result)
{
    if (result.ok()) {
        return Reply{Reply::Kind::Ok, result.value()};
    }
    return Reply{Reply::Kind::Error, nlohmann::ordered_json(result.error())};
}

namespace {

// Words an exception as an ordinary failed result, so it reaches the caller as an Error reply just
// like a failure the body returned.
CommandResult internal_failure(const std::string& command, const char* what)
{
    return fail("command " + command + " failed unexpectedly: " + what);
}

} // namespace

// An unknown name and all outcomes of a synchronous command are resolved before this returns, on
// the calling thread. For an asynchronous command even a bad argument is reported later, from the
// runtime pool, so `resolve` must be fit to run on another thread.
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
        auto taken = check_args(name, command.args, args);
        if (!taken) {
            resolve(Reply{Reply::Kind::InvalidArgument, nlohmann::ordered_json(taken.error())});
            return;
        }
        // Only the body runs inside the try. The resolver is called after it, so an exception
        // thrown by the resolver is not taken for a failure of the command and answered a second
        // time.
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
    // The lambda copies the name, arguments, context and resolver, because the caller's references
    // may be gone by the time the coroutine runs.
    boost::asio::co_spawn(
        context.app.runtime(),
        [name, args, context, resolve, body, declaration]() -> boost::asio::awaitable<void> {
            auto taken = check_args(name, declaration->args, args);
            if (!taken) {
                resolve(Reply{Reply::Kind::InvalidArgument, nlohmann::ordered_json(taken.error())});
                co_return;
            }
            // Filled by either the body or the catch, so that both ways meet at the single resolve
            // call after the try.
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
