/*
 * Checks the command table: a call is looked up by name, its arguments are checked against the
 * declared keys, the body runs, and the resolver receives a Reply whose kind tells how it went.
 * Synchronous bodies run inside dispatch, while asynchronous ones run on the handle's runtime and
 * answer later. Most tests fill an empty table with small commands and count body runs, to show
 * that a refused call never starts one. The last test uses the real table, with a temporary home
 * for its files.
 */
#include "lib/dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "temp_home.hpp"

using zenfold::ArgType;
using zenfold::CallContext;
using zenfold::CommandArgs;
using zenfold::CommandResult;
using zenfold::Dispatcher;
using zenfold::Reply;
using json = nlohmann::json;

namespace {

// The framework builds a new object for each test, so every test starts with an empty table and a
// count of 0.
class DispatcherTest : public ::testing::Test
{
protected:
    zenfold::AppHandle app = zenfold::AppHandle::create({});
    // Built from app, so app must stay declared before it.
    CallContext context{app, "main"};
    Dispatcher table;
    std::atomic<int> body_runs{0};

    // Dispatches and waits for the answer, however it comes.
    Reply call(const std::string& name, const json& args)
    {
        // The resolver holds a reference to this local promise; get() below keeps the function
        // from returning before an answer has been set.
        std::promise<Reply> answered;
        auto future = answered.get_future();
        table.dispatch(name, args, context, [&answered](Reply reply) { answered.set_value(std::move(reply)); });
        // An ASSERT can't be used here, because it returns void and this function returns a Reply.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

    // Registers a command that echoes its two required keys. Its body counts through this, which
    // holds because the table is a member of the same fixture.
    void add_pair_command()
    {
        table.add_sync("pair", {{"first", ArgType::Text}, {"rest", ArgType::TextList}},
                       [this](const CallContext&, const CommandArgs& args) -> CommandResult {
                           ++body_runs;
                           json rest = args.text_list("rest");
                           return json{{"first", args.text("first")}, {"rest", rest}};
                       });
    }
};

TEST_F(DispatcherTest, NamesMatchExactly)
{
    add_pair_command();
    for (const std::string name : {"Pair", "pair ", "pai", "PAIR", ""}) {
        // The arguments are valid for the real command, so only the name can cause the refusal.
        const Reply reply = call(name, {{"first", "a"}, {"rest", json::array()}});
        EXPECT_EQ(reply.kind, Reply::Kind::NotFound) << name;
        EXPECT_EQ(reply.value, json(Dispatcher::not_found_message(name)));
    }
    EXPECT_EQ(body_runs, 0);
    EXPECT_EQ(call("pair", {{"first", "a"}, {"rest", json::array()}}).kind, Reply::Kind::Ok);
}

// Keys are checked in declaration order; the first bad one is named and nothing after it is looked at.
TEST_F(DispatcherTest, InvalidArgumentsNameTheFirstBadKeyAndStopTheBody)
{
    add_pair_command();
    struct Case
    {
        json args;
        std::string bad_key;
    };
    // In the third case both keys are bad and the earlier one is named. One wrong element spoils a
    // whole list, null counts as bad for a required key, and arguments that aren't an object at
    // all fail on the first key.
    const std::vector<Case> cases = {
        {json::object(), "first"},
        {{{"rest", json::array()}}, "first"},
        {{{"first", json::object()}, {"rest", 3}}, "first"},
        {{{"first", nullptr}, {"rest", json::array()}}, "first"},
        {{{"first", "ok"}}, "rest"},
        {{{"first", "ok"}, {"rest", "not a list"}}, "rest"},
        {{{"first", "ok"}, {"rest", {"a", 1}}}, "rest"},
        {json::array(), "first"},
        {nullptr, "first"},
    };
    for (const auto& c : cases) {
        const Reply reply = call("pair", c.args);
        ASSERT_EQ(reply.kind, Reply::Kind::InvalidArgument) << c.args.dump();
        const std::string message = reply.value.get<std::string>();
        EXPECT_TRUE(message.starts_with("invalid args `" + c.bad_key + "` for command `pair`")) << message;
    }
    EXPECT_EQ(body_runs, 0);
}

// Counts and flags arrive as JSON numbers and booleans from pages, and as text from older callers; both forms give
// the same value, and anything else is refused before the body runs.
TEST_F(DispatcherTest, CountsAndFlagsTakeJsonValuesAndTheirTextForms)
{
    // The trailing true makes title and size optional: they may be absent or null, and has() is
    // then false for both forms.
    table.add_sync("typed",
                   {{"count", ArgType::Count},
                    {"flag", ArgType::Flag},
                    {"title", ArgType::Text, true},
                    {"size", ArgType::Number, true}},
                   [this](const CallContext&, const CommandArgs& args) -> CommandResult {
                       ++body_runs;
                       // An optional key is read only after has() confirms it; otherwise the
                       // answer carries null, so the table below can tell absent from present.
                       return json{{"count", args.count("count")},
                                   {"flag", args.flag("flag")},
                                   {"title", args.has("title") ? json(args.text("title")) : json(nullptr)},
                                   {"size", args.has("size") ? json(args.number("size")) : json(nullptr)}};
                   });
    struct Good
    {
        json args;
        json answer;
    };
    // A number such as 7.0 counts as whole and gives 7. The largest count, 18446744073709551615,
    // must come back exact; a trip through a double would round it up by one.
    const std::vector<Good> good = {
        {{{"count", 10}, {"flag", true}}, {{"count", 10}, {"flag", true}, {"title", nullptr}, {"size", nullptr}}},
        {{{"count", "10"}, {"flag", "false"}}, {{"count", 10}, {"flag", false}, {"title", nullptr}, {"size", nullptr}}},
        {{{"count", 0}, {"flag", false}, {"title", nullptr}, {"size", 2.5}},
         {{"count", 0}, {"flag", false}, {"title", nullptr}, {"size", 2.5}}},
        {{{"count", 7.0}, {"flag", true}, {"title", "t"}},
         {{"count", 7}, {"flag", true}, {"title", "t"}, {"size", nullptr}}},
        {{{"count", 18446744073709551615ULL}, {"flag", true}},
         {{"count", 18446744073709551615ULL}, {"flag", true}, {"title", nullptr}, {"size", nullptr}}},
    };
    for (const auto& c : good) {
        const Reply reply = call("typed", c.args);
        ASSERT_EQ(reply.kind, Reply::Kind::Ok) << c.args.dump() << " " << reply.value.dump();
        EXPECT_EQ(reply.value, c.answer) << c.args.dump();
    }

    struct Bad
    {
        json args;
        std::string message; // the whole reason after the key and command
    };
    const std::string whole = "expected a whole number from 0 to 18446744073709551615, found ";
    // The limits are tight: 1e20 and a text one above the maximum are both too large, and text
    // isn't trimmed, so a leading space is refused. Flags take neither 1 nor "True". Size refuses
    // "2", because the text form is accepted for counts and flags but not for Number.
    const std::vector<Bad> bad = {
        {{{"count", -1}, {"flag", true}}, whole + "-1"},
        {{{"count", 2.5}, {"flag", true}}, whole + "2.5"},
        {{{"count", 1e20}, {"flag", true}}, whole + "1e+20"},
        {{{"count", "18446744073709551616"}, {"flag", true}}, whole + "\"18446744073709551616\""},
        {{{"count", "ten"}, {"flag", true}}, whole + "\"ten\""},
        {{{"count", "-1"}, {"flag", true}}, whole + "\"-1\""},
        {{{"count", " 1"}, {"flag", true}}, whole + "\" 1\""},
        {{{"count", true}, {"flag", true}}, whole + "boolean"},
        {{{"count", nullptr}, {"flag", true}}, whole + "null"},
        {{{"count", 1}, {"flag", 1}}, "expected true or false, found 1"},
        {{{"count", 1}, {"flag", "yes"}}, "expected true or false, found \"yes\""},
        {{{"count", 1}, {"flag", "True"}}, "expected true or false, found \"True\""},
        {{{"count", 1}, {"flag", true}, {"title", 3}}, "expected a string, found number"},
        {{{"count", 1}, {"flag", true}, {"size", "2"}}, "expected a number, found string"},
    };
    for (const auto& c : bad) {
        const Reply reply = call("typed", c.args);
        ASSERT_EQ(reply.kind, Reply::Kind::InvalidArgument) << c.args.dump();
        const std::string message = reply.value.get<std::string>();
        // Only the end is compared, which covers the command and the reason; the key at the start
        // of the message is left to the test above.
        EXPECT_TRUE(message.ends_with("for command `typed`: " + c.message)) << message;
    }
    // Each of the 5 good calls ran the body once, and the bad ones added nothing.
    EXPECT_EQ(body_runs, static_cast<int>(good.size()));
}

TEST_F(DispatcherTest, UndeclaredKeysAreIgnored)
{
    add_pair_command();
    // The two extra keys have names that a page might send along; they neither cause a refusal nor
    // change the declared values.
    const Reply reply = call("pair", {{"first", "a"}, {"rest", {"b", "c"}}, {"window", "settings"}, {"app", 1}});
    ASSERT_EQ(reply.kind, Reply::Kind::Ok);
    EXPECT_EQ(reply.value, (json{{"first", "a"}, {"rest", {"b", "c"}}}));
}

TEST_F(DispatcherTest, ResultsAndErrorsPassUnchanged)
{
    // The quotes and the non-ASCII letter would show any escaping or rewording between the body
    // and the reply.
    table.add_sync("fails", {}, [](const CallContext&, const CommandArgs&) -> CommandResult {
        return zenfold::fail("Failed to copy file: \"quoted\" ü");
    });
    table.add_sync("nothing", {},
                   [](const CallContext&, const CommandArgs&) -> CommandResult { return json(nullptr); });
    // An exception must not leave dispatch: it becomes an Error reply that contains the
    // exception's text.
    table.add_sync("throws", {},
                   [](const CallContext&, const CommandArgs&) -> CommandResult { throw std::runtime_error("boom"); });
    table.add_sync("window", {},
                   [](const CallContext& call, const CommandArgs&) -> CommandResult { return json(call.window); });

    const Reply failed = call("fails", json::object());
    EXPECT_EQ(failed.kind, Reply::Kind::Error);
    EXPECT_EQ(failed.value, json("Failed to copy file: \"quoted\" ü"));
    EXPECT_EQ(call("nothing", json::object()).value, json(nullptr));
    // The window comes from the CallContext, so a key of the same name in the arguments can't
    // replace it.
    EXPECT_EQ(call("window", {{"window", "forged"}}).value, json("main"));
    const Reply thrown = call("throws", json::object());
    EXPECT_EQ(thrown.kind, Reply::Kind::Error);
    EXPECT_TRUE(thrown.value.get<std::string>().find("boom") != std::string::npos);
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeDispatchReturns)
{
    add_pair_command();
    // A plain bool is enough, since the resolver runs on this thread before dispatch returns.
    bool answered = false;
    table.dispatch("pair", {{"first", "a"}, {"rest", json::array()}}, context, [&](const Reply&) { answered = true; });
    EXPECT_TRUE(answered);
}

TEST_F(DispatcherTest, AsyncCommandsRunOnTheRuntime)
{
    std::promise<void> release;
    // The body waits on this in both valid calls below; once released, the second call passes
    // straight through.
    std::shared_future<void> released = release.get_future().share();
    const auto caller = std::this_thread::get_id();
    table.add_async("slow", {{"name", ArgType::Text}},
                    [released, caller](CallContext, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
                        // If the body ran inside dispatch, this wait would never end, as the
                        // release comes only after dispatch returns.
                        released.wait();
                        if (std::this_thread::get_id() == caller) {
                            co_return zenfold::fail("ran on the calling thread");
                        }
                        if (args.text("name") == "bad") {
                            co_return zenfold::fail("Failed: bad");
                        }
                        co_return json("hello " + args.text("name"));
                    });

    // The dispatcher returns before the body finishes; the answer comes later.
    std::promise<Reply> answered;
    auto future = answered.get_future();
    table.dispatch("slow", {{"name", "Ann"}}, context, [&](Reply reply) { answered.set_value(std::move(reply)); });
    // The timeout shows that no answer arrives while the body is held, so the release must come
    // after this check.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    const Reply reply = future.get();
    EXPECT_EQ(reply.kind, Reply::Kind::Ok);
    EXPECT_EQ(reply.value, json("hello Ann"));

    const Reply failed = call("slow", {{"name", "bad"}});
    EXPECT_EQ(failed.kind, Reply::Kind::Error);
    EXPECT_EQ(failed.value, json("Failed: bad"));
    // The argument check covers asynchronous commands too: 5 isn't text, so the reply is
    // InvalidArgument and not an Error from the body.
    const Reply invalid = call("slow", {{"name", 5}});
    EXPECT_EQ(invalid.kind, Reply::Kind::InvalidArgument);
    EXPECT_TRUE(invalid.value.get<std::string>().starts_with("invalid args `name` for command `slow`"));
}

// The real table: rows of the foundation's modules, with their keys checked before anything is touched.
TEST(CommandTable, RowsOfTheFoundation)
{
    // Created before any command runs, so that the paths the commands work out lie under the
    // temporary home.
    zenfold::test::TempHome temp;
    const Dispatcher table = zenfold::build_command_table();
    for (const char* name : {"load_config", "save_config", "validate_config", "directory_exists", "create_directory",
                             "get_app_data_dir", "move_file", "move_files", "merge_category"}) {
        EXPECT_TRUE(table.has(name)) << name;
    }

    const zenfold::AppHandle app = zenfold::AppHandle::create({});
    // The file commands answer later, from the pool for file work: wait for every answer.
    const auto call = [&](const std::string& name, const json& args) {
        // The resolver shares ownership of the promise, because get() can return while the
        // answering thread is still inside set_value; a local promise could be destroyed under it.
        auto answered = std::make_shared<std::promise<Reply>>();
        auto answer = answered->get_future();
        table.dispatch(name, args, CallContext{app, "main"},
                       [answered](Reply reply) { answered->set_value(std::move(reply)); });
        return answer.get();
    };
    // The config travels as text, so a JSON object is refused by its type, and the check below
    // confirms that nothing was written.
    const Reply object_config = call("save_config", {{"config", json::object()}});
    EXPECT_EQ(object_config.kind, Reply::Kind::InvalidArgument);
    EXPECT_TRUE(object_config.value.get<std::string>().starts_with("invalid args `config` for command `save_config`"));
    EXPECT_FALSE(std::filesystem::exists(temp.app_data() / "config.json"));

    // The first key is valid, so the message must name the missing second one.
    const Reply no_target = call("merge_category", {{"sourceCategory", "A"}});
    EXPECT_EQ(no_target.kind, Reply::Kind::InvalidArgument);
    EXPECT_TRUE(no_target.value.get<std::string>().find("`targetCategory`") != std::string::npos);

    // No config file exists at this point, yet loading still succeeds and gives the config as a
    // string.
    const Reply loaded = call("load_config", json::object());
    ASSERT_EQ(loaded.kind, Reply::Kind::Ok);
    EXPECT_TRUE(loaded.value.is_string());
    // The text "{}" passes the argument check, so this failure comes from the body and is an
    // Error, not an InvalidArgument.
    const Reply invalid = call("validate_config", {{"config", "{}"}});
    EXPECT_EQ(invalid.kind, Reply::Kind::Error);
    EXPECT_EQ(invalid.value, json("Invalid config: missing field `mainDirectory`"));
    // Both keys are well formed, but category A has no folder. Only the start is compared, because
    // the path after it depends on the temporary home.
    const Reply count = call("merge_category", {{"sourceCategory", "A"}, {"targetCategory", "B"}});
    EXPECT_EQ(count.kind, Reply::Kind::Error);
    EXPECT_TRUE(count.value.get<std::string>().starts_with("Source directory does not exist: "));
}

} // namespace
