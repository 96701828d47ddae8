#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"
#include "lib/result.hpp"

namespace zenfold {

enum class ArgType
{
    Text,     // a JSON string
    TextList, // a JSON array of strings
    Count,    // a whole number from 0: a JSON number, or its decimal digits as text ("10")
    Flag,     // a JSON boolean, or "true" / "false" as text
    Number,   // any JSON number
};

struct ArgSpec
{
    std::string key;
    ArgType type;
    // An optional key may be absent or null; it is then absent from the checked arguments.
    bool optional = false;
};

// Keyed arguments after they were checked against a command's declaration. Only declared keys are present, each
// with the type it was declared with; an optional key the caller left out is absent (`has` says so).
class CommandArgs
{
public:
    bool has(std::string_view key) const;
    const std::string& text(std::string_view key) const;
    const std::vector<std::string>& text_list(std::string_view key) const;
    std::uint64_t count(std::string_view key) const;
    bool flag(std::string_view key) const;
    double number(std::string_view key) const;

private:
    friend Result<CommandArgs> check_args(std::string_view, const std::vector<ArgSpec>&, const nlohmann::json&);
    std::map<std::string, nlohmann::json, std::less<>> values_;
    std::map<std::string, std::vector<std::string>, std::less<>> lists_;
};

// Checks `args` against `specs` in declaration order; the first bad key gives Dispatcher::invalid_argument_message.
Result<CommandArgs> check_args(std::string_view command, const std::vector<ArgSpec>& specs, const nlohmann::json& args);

// What the host injects into every call; pages never send these.
struct CallContext
{
    AppHandle app;
    std::string window; // label of the window whose page made the call
};

// A command's JSON result, or its error text that goes back to the page unchanged. Results keep the key order
// their command gave them (records are sent with their keys in declaration order).
using CommandResult = Result<nlohmann::ordered_json>;
using SyncBody = std::function<CommandResult(const CallContext&, const CommandArgs&)>;
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(CallContext, CommandArgs)>;

struct Reply
{
    enum class Kind
    {
        Ok,              // value: the command's result
        Error,           // value: the command's error text as a JSON string
        NotFound,        // value: the host's message for a name no command has
        InvalidArgument, // value: the host's message naming the key and the command
    };
    Kind kind;
    nlohmann::ordered_json value;
};

// The command table: exact, case-sensitive names; keyed arguments checked in declaration order before the body
// runs; synchronous bodies run on the calling thread, asynchronous ones as tasks on the shared runtime.
class Dispatcher
{
public:
    using Resolver = std::function<void(Reply)>;

    void add_sync(std::string name, std::vector<ArgSpec> args, SyncBody body);
    void add_async(std::string name, std::vector<ArgSpec> args, AsyncBody body);

    bool has(std::string_view name) const;
    std::vector<std::string> names() const;

    // A synchronous command (and every rejection) is resolved before this returns; an asynchronous one later,
    // from a runtime thread.
    void dispatch(const std::string& name, const nlohmann::json& args, const CallContext& context,
                  const Resolver& resolve) const;

    static std::string not_found_message(std::string_view name);
    static std::string invalid_argument_message(std::string_view key, std::string_view command,
                                                std::string_view reason);

private:
    struct Command
    {
        std::vector<ArgSpec> args;
        SyncBody sync;
        AsyncBody async;
    };

    std::map<std::string, Command, std::less<>> commands_;
};

// Turns a command's outcome into what goes back to the page.
Reply reply_from(const CommandResult& result);

} // namespace zenfold
