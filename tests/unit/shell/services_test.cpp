/*
 * Runs the shell's services end to end on a headless platform, from a named call through the
 * bridge to a command or service and back as a reply. The fixture redirects the home folder,
 * configuration folder and PATH to a temporary tree, so opener calls and autostart entries leave
 * traces the tests can read. Tests without the fixture cover the desktop entry's quoting and the
 * text the page receives. Commands are registered before the first call, and the main window is
 * created before any service uses it.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "shell/headless/headless.hpp"
#include "shell/shell.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zenfold;
using namespace zenfold::shell;
using Json = nlohmann::json;

// A file that cannot be opened gives an empty string, so it shows up as a failed text comparison
// in the caller, not as an exception.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary home with its own XDG folders, a PATH whose xdg-open records what it was asked to open, and the
// bridge over a small command table.
class ShellServicesTest : public ::testing::Test
{
protected:
    // Runs after the members are built: the bridge already holds table_ while it is still empty,
    // and the commands added here must be found through it.
    void SetUp() override
    {
        fs::create_directories(root_ / "home" / "Zenfold" / "Taxes");
        fs::create_directories(root_ / "bin");
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        saved_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        // The temporary folder comes first, so its xdg-open is found before the system's own.
        setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1);
        const fs::path opener = root_ / "bin" / "xdg-open";
        // Each run appends its first argument as one line. The stream is a temporary that closes
        // at the end of this statement, so the script is complete before anything can run it.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened.txt").string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);

        // The reply takes the window from the call context, not from the arguments, which lets a
        // test tell the two apart.
        table_.add_sync("record", {{"value", ArgType::Text}}, [this](const CallContext& call, const CommandArgs& args) {
            ran_ = true;
            return CommandResult(Json{{"value", args.text("value")}, {"window", call.window}});
        });
        // Moves to the blocking pool before answering, so the reply takes the asynchronous path.
        // The context is taken by value because the coroutine goes on using its parameters after
        // it has been suspended.
        table_.add_async("later", {}, [](CallContext call, CommandArgs) -> boost::asio::awaitable<CommandResult> {
            co_await boost::asio::post(call.app.blocking_pool(), boost::asio::use_awaitable);
            co_return CommandResult(Json("done"));
        });
        ASSERT_TRUE(platform_.create_window(main_window_spec()));
    }

    // The environment belongs to the whole process, so the changed PATH would otherwise reach the
    // tests that follow.
    void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

    // Turns the callback into a plain return value by waiting for it. The promise lives in this
    // frame, which the wait keeps alive until the reply comes. The bridge has to answer exactly
    // once: without an answer the test hangs here.
    Reply call(const std::string& name, const Json& args = Json::object(), const std::string& window = "main")
    {
        std::promise<Reply> answered;
        auto future = answered.get_future();
        bridge_.call(name, args, window, [&answered](Reply reply) { answered.set_value(std::move(reply)); });
        return future.get();
    }

    // The opener's spawn is not waited for; give the recorder a moment.
    std::string opened()
    {
        // Waits at most 100 times 20 ms, about two seconds, for the file to appear.
        for (int i = 0; i < 100 && !fs::exists(root_ / "opened.txt"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The file exists as soon as the first script opens it, so this pause leaves time for its
        // line, and for a second opener, to be written.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return read_file(root_ / "opened.txt");
    }

    // First, so that HOME and XDG_DATA_HOME point into it before anything below is made, and it goes last.
    test::TempHome temp_;
    // Members are built in the order declared and destroyed in reverse. The root must follow
    // temp_, which owns it, and the bridge comes after the handle, table and services it is given.
    const fs::path& root_ = temp_.root();
    std::string saved_path_;
    AppHandle app_ = AppHandle::create({"/opt/zenfold"});
    Dispatcher table_;
    HeadlessPlatform platform_{app_};
    // The space in the path makes the autostart test show that the program is quoted.
    XdgLoginItem login_item_{"/opt/Zen fold/zenfold"};
    ShellServices services_{app_, platform_, login_item_};
    Bridge bridge_{app_, table_, services_};
    std::atomic<bool> ran_ = false;
};

TEST_F(ShellServicesTest, CommandsAndServicesShareOneBridge)
{
    // The page may name any window in its arguments, but the handler sees the one the call came
    // from: settings, not forged.
    Reply reply = call("record", {{"value", "x"}, {"window", "forged"}}, "settings");
    ASSERT_EQ(reply.kind, Reply::Kind::Ok);
    EXPECT_EQ(reply.value, (Json{{"value", "x"}, {"window", "settings"}}));

    reply = call("later");
    ASSERT_EQ(reply.kind, Reply::Kind::Ok);
    EXPECT_EQ(reply.value, "done");

    reply = call("shell:app_info");
    ASSERT_EQ(reply.kind, Reply::Kind::Ok);
    EXPECT_EQ(reply.value, (Json{{"name", "zenfold"}, {"version", "1.0.0"}, {"identifier", "com.zenfold.app"}}));

    EXPECT_EQ(call("shell:home_dir").value, (root_ / "home").string());
    EXPECT_EQ(call("shell:path_join", {{"paths", {(root_ / "home").string(), "Zenfold", ".tmp"}}}).value,
              (root_ / "home" / "Zenfold" / ".tmp").string());
    EXPECT_EQ(call("shell:window_label", Json::object(), "settings").value, "settings");
}

TEST_F(ShellServicesTest, RefusedCallsRunNothing)
{
    // One refused call, with the kind of reply and the piece of error text it must produce.
    struct Case
    {
        std::string name;
        Json args;
        std::string window;
        Reply::Kind kind;
        std::string text; // part of the error
    };
    // Command names match by exact case, so Record is not found. A missing or badly typed argument
    // is reported by its name, while a refused service, window, address or path says that it is
    // not allowed. The Taxes folder is refused for lying two levels below home.
    const std::vector<Case> cases{
        {"no_such_command", Json::object(), "main", Reply::Kind::NotFound, "no_such_command"},
        {"Record", {{"value", "x"}}, "main", Reply::Kind::NotFound, "Record"},
        {"record", Json::object(), "main", Reply::Kind::InvalidArgument, "value"},
        {"record", {{"value", 3}}, "main", Reply::Kind::InvalidArgument, "value"},
        {"shell:store_set", {{"key", "k"}}, "main", Reply::Kind::Error, "not allowed"},
        {"shell:spawn", {{"program", "sh"}}, "settings", Reply::Kind::Error, "not allowed"},
        {"shell:home_dir", Json::object(), "devtools", Reply::Kind::Error, "not allowed"},
        {"shell:window_set_size", {{"width", 500}}, "main", Reply::Kind::InvalidArgument, "height"},
        {"shell:window_set_size", {{"width", "500"}, {"height", 450}}, "main", Reply::Kind::InvalidArgument, "width"},
        {"shell:window_set_size", {{"width", -5}, {"height", 450}}, "main", Reply::Kind::InvalidArgument, "width"},
        {"shell:dialog_message", {{"title", "t"}}, "main", Reply::Kind::InvalidArgument, "message"},
        {"shell:dialog_open", {{"multiple", "yes"}}, "main", Reply::Kind::InvalidArgument, "multiple"},
        {"shell:path_join", {{"paths", {"a", 1}}}, "main", Reply::Kind::InvalidArgument, "paths"},
        {"shell:open_url", {{"url", "file:///etc/passwd"}}, "main", Reply::Kind::Error, "not allowed"},
        {"shell:open_path",
         {{"path", (root_ / "home" / "Zenfold" / "Taxes").string()}},
         "main",
         Reply::Kind::Error,
         "not allowed"},
        {"shell:open_path", {{"path", (root_ / "home" / "..").string()}}, "main", Reply::Kind::Error, "not allowed"},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.name, c.args, c.window);
        EXPECT_EQ(reply.kind, c.kind) << c.name << " " << c.args.dump();
        // Checked first because reading a string from another JSON type would throw and end the
        // test without naming the case.
        ASSERT_TRUE(reply.value.is_string()) << c.name;
        EXPECT_NE(reply.value.get<std::string>().find(c.text), std::string::npos)
            << c.name << ": " << reply.value.get<std::string>();
    }
    // Only the record command sets this flag, so it stays false if the bad calls to it were
    // stopped before the handler.
    EXPECT_FALSE(ran_);
    EXPECT_FALSE(fs::exists(root_ / "opened.txt"));
    // The size is still the main window's initial one, so none of the refused resizes took partial
    // effect.
    EXPECT_EQ(call("shell:window_inner_size").value, (Json{{"width", 800}, {"height", 600}}));
}

TEST_F(ShellServicesTest, OpenerHandsAllowedAddressesAndHomeEntriesToTheSystem)
{
    // The semicolon has to arrive inside a single argument. If a shell read this address as a
    // command line, the recorded text would end at q=a.
    EXPECT_EQ(call("shell:open_url", {{"url", "https://example.org/?q=a;b"}}).kind, Reply::Kind::Ok);
    EXPECT_EQ(call("shell:open_path", {{"path", (root_ / "home" / "Zenfold").string()}}).kind, Reply::Kind::Ok);
    const std::string text = opened();
    // Searching for each line, not comparing the whole text, allows the two openers to finish in
    // either order. The newline makes the match end where the argument ends.
    EXPECT_NE(text.find("https://example.org/?q=a;b\n"), std::string::npos) << text;
    EXPECT_NE(text.find((root_ / "home" / "Zenfold").string() + "\n"), std::string::npos) << text;
}

TEST_F(ShellServicesTest, SettingsWindowOpensOnceAndMayCallTheSameServices)
{
    EXPECT_EQ(call("shell:create_settings_window").kind, Reply::Kind::Ok);
    EXPECT_EQ(app_.windows(), (std::vector<std::string>{"main", "settings"}));
    // A second window with the same label is refused while the first is open. Closing it frees the
    // label, so the last creation in this test succeeds.
    const Reply again = call("shell:create_settings_window");
    EXPECT_EQ(again.kind, Reply::Kind::Error);
    EXPECT_EQ(call("shell:window_inner_size", Json::object(), "settings").value,
              (Json{{"width", 700}, {"height", 600}}));
    // Sizing and closing act on the window that made the call, so the label passed here picks the
    // settings window.
    EXPECT_EQ(call("shell:window_set_size", {{"width", 500}, {"height", 450}}, "settings").kind, Reply::Kind::Ok);
    EXPECT_EQ(call("shell:window_inner_size", Json::object(), "settings").value,
              (Json{{"width", 500}, {"height", 450}}));
    EXPECT_EQ(call("shell:window_close", Json::object(), "settings").kind, Reply::Kind::Ok);
    EXPECT_EQ(app_.windows(), (std::vector<std::string>{"main"}));
    EXPECT_EQ(call("shell:create_settings_window").kind, Reply::Kind::Ok);
}

TEST_F(ShellServicesTest, LaunchAtLoginWritesAndRemovesAnAutostartEntry)
{
    const fs::path entry = root_ / "config" / "autostart" / "zenfold.desktop";
    // At this point there is no autostart folder either, and both the query and the removal must
    // cope with that.
    EXPECT_EQ(call("shell:autostart_is_enabled").value, false);
    EXPECT_EQ(call("shell:autostart_disable").kind, Reply::Kind::Ok) << "disabling twice is harmless";

    ASSERT_EQ(call("shell:autostart_enable").kind, Reply::Kind::Ok);
    EXPECT_EQ(call("shell:autostart_is_enabled").value, true);
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/Zen fold/zenfold\"\n"), std::string::npos) << text;
    // No .partial file may stay beside the entry once enabling has finished.
    EXPECT_FALSE(fs::exists(entry.string() + ".partial"));

    ASSERT_EQ(call("shell:autostart_disable").kind, Reply::Kind::Ok);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call("shell:autostart_is_enabled").value, false);
}

TEST(DesktopExec, QuotesEveryCharacterTheEntryFormatGivesAMeaning)
{
    EXPECT_EQ(desktop_exec_value("/usr/bin/zenfold"), "\"/usr/bin/zenfold\"");
    // Two layers of escaping add up. Inside the quotes a dollar sign, backtick, quote or backslash
    // gets a backslash, and then every backslash is doubled for the entry's string value. A dollar
    // sign thus ends up behind two backslashes, and a single backslash becomes four. The percent
    // sign is doubled instead, since it starts a field code.
    EXPECT_EQ(desktop_exec_value("/a b/$HOME/`x`/\"q\"/100%/back\\slash"),
              R"("/a b/\\$HOME/\\`x\\`/\\"q\\"/100%%/back\\\\slash")");
}

TEST(BridgeText, PageWireFormatWrapsResultsAndErrors)
{
    AppHandle app = AppHandle::create({});
    Dispatcher table;
    table.add_sync("echo", {{"text", ArgType::Text}},
                   [](const CallContext&, const CommandArgs& args) { return CommandResult(Json(args.text("text"))); });
    table.add_sync("broken", {}, [](const CallContext&, const CommandArgs&) -> CommandResult {
        return fail("Failed to do it: because");
    });
    HeadlessPlatform platform(app);
    XdgLoginItem login("/x");
    ShellServices services(app, platform, login);
    Bridge bridge(app, table, services);
    // The answer is parsed as soon as call_text returns, so this helper suits only commands that
    // reply before then. A later reply would leave the text empty, and parsing that throws.
    auto text_call = [&](const std::string& request) {
        std::string answer;
        bridge.call_text(request, "main", [&](std::string text) { answer = std::move(text); });
        return Json::parse(answer);
    };
    EXPECT_EQ(text_call(R"({"cmd":"echo","args":{"text":"h\u00e9"}})"), (Json{{"ok", "h\u00e9"}}));
    // The arguments may be left out: the error is the handler's own text, so the command did run.
    EXPECT_EQ(text_call(R"({"cmd":"broken"})"), (Json{{"error", "Failed to do it: because"}}));
    // Text that is not JSON, an object without a command and an array must each be answered with
    // an error, so that the page is not left waiting.
    EXPECT_TRUE(text_call("not json").contains("error"));
    EXPECT_TRUE(text_call(R"({"args":{}})").contains("error"));
    EXPECT_TRUE(text_call(R"(["echo"])").contains("error"));
    // Paths are bytes: an invalid UTF-8 sequence still gets an answer.
    EXPECT_EQ(Bridge::reply_text(Reply{Reply::Kind::Ok, Json(std::string("a\xff"))}), "{\"ok\":\"a\\ufffd\"}");
}

// Answers and event payloads reach the page with their keys in the order the sender gave them.
TEST(BridgeText, KeysStayInTheirDeclaredOrder)
{
    // The ordered type keeps insertion order. The plain JSON type sorts its keys and would send
    // downloaded, percentage, status, total.
    nlohmann::ordered_json progress;
    progress["downloaded"] = 1;
    progress["total"] = 2;
    progress["percentage"] = 50.0;
    progress["status"] = "downloading";
    // Compared as text because parsing into the plain JSON type would lose the order being tested.
    EXPECT_EQ(Bridge::reply_text(Reply{Reply::Kind::Ok, progress}),
              R"({"ok":{"downloaded":1,"total":2,"percentage":50.0,"status":"downloading"}})");

    AppHandle app = AppHandle::create({});
    std::string script;
    // The listener has to be in place before the emit, and it fills script by reference, so the
    // check below relies on it having run when emit returns.
    app.listen(
        [&](const std::string& name, const nlohmann::ordered_json& payload) { script = event_script(name, payload); });
    app.emit("model-download-progress", progress);
    // Only the event name and payload are matched, which leaves the surrounding script free to
    // change.
    EXPECT_NE(script.find(
                  R"("model-download-progress", {"downloaded":1,"total":2,"percentage":50.0,"status":"downloading"})"),
              std::string::npos)
        << script;
}

} // namespace
