/*
 * Carries out the shell services that pages call, from a table of rows that hold a name, argument
 * specs and a body. ShellServices::call checks the permission, finds the row, checks the arguments
 * and then runs the body with a ServiceCall, which bundles the platform, the login item and the
 * way to answer. The row names also feed the permission table through service_names, so the rows
 * are the single list of services. Refusals and platform failures go back as Error replies, bad
 * arguments as InvalidArgument.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <utility>

namespace zenfold::shell {
namespace {

using Json = nlohmann::json;

// One call of a shell service while it runs: what it may use, and its answer.
struct ServiceCall
{
    // The members are references that hold only while ShellServices::call runs, so a body that
    // answers later must copy respond and not keep the ServiceCall.
    const AppHandle& app;
    Platform& platform;
    LoginItem& login_item;
    const std::string& name;
    const std::string& window;
    const Responder& respond;

    void ok(Json value) const { respond(Reply{Reply::Kind::Ok, std::move(value)}); }
    void error(const std::string& text) const { respond(Reply{Reply::Kind::Error, Json(text)}); }
    void invalid(const std::string& key, const std::string& reason) const
    {
        respond(Reply{Reply::Kind::InvalidArgument, Json(Dispatcher::invalid_argument_message(key, name, reason))});
    }
    void answer(const Result<void>& result) const
    {
        if (result) {
            // Success without a value is sent as null, so the page still gets an answer.
            ok(nullptr);
        } else {
            error(result.error());
        }
    }
    // Takes results whose value converts to Json, such as the bool of is_enabled; a Result<void>
    // goes to the overload above.
    template <typename T> void answer(const Result<T>& result) const
    {
        if (result) {
            ok(Json(*result));
        } else {
            error(result.error());
        }
    }
};

// A service's body runs after its arguments were checked, on the platform's loop thread; it answers through the
// call, at once or later (the dialogs answer when the user has).
using ServiceBody = void (*)(const ServiceCall&, const CommandArgs&);

struct ServiceRow
{
    std::string_view name;
    // check_args tests these before the body runs. A spec with true as its third value may be
    // absent, so bodies ask has() before reading it.
    std::vector<ArgSpec> args;
    // A plain function pointer, so the row lambdas capture nothing and get what they need through
    // their parameters.
    ServiceBody body;
};

constexpr double kLargestSize = 100000;

// A window size in pixels from 1 to 100000, rounded to a whole pixel; the call is answered when it is not one.
std::optional<int> pixel_size(const ServiceCall& call, const CommandArgs& args, const std::string& key)
{
    const double number = args.number(key);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(number >= 1 && number <= kLargestSize)) {
        call.invalid(key, "expected a size from 1 to 100000 pixels");
        return std::nullopt;
    }
    // Adding 0.5 before the cut rounds to the nearest pixel: 799.5 gives 800 and 799.4 gives 799.
    // The range check keeps the result within int.
    return static_cast<int>(number + 0.5);
}

// Text other than "warning" and "error" gives Info instead of a failure, so an unknown kind still
// shows its message.
MessageKind message_kind(const std::string& text)
{
    if (text == "warning") {
        return MessageKind::Warning;
    }
    if (text == "error") {
        return MessageKind::Error;
    }
    return MessageKind::Info;
}

std::optional<std::string> optional_text(const CommandArgs& args, std::string_view key)
{
    return args.has(key) ? std::optional<std::string>(args.text(key)) : std::nullopt;
}

void ask(const ServiceCall& call, const CommandArgs& args, QuestionKind kind)
{
    // The callback owns a copy of respond, since the user may answer after this call has returned.
    call.platform.question_dialog(call.window, optional_text(args, "title"), args.text("message"), kind,
                                  [respond = call.respond](bool yes) {
                                      respond(Reply{Reply::Kind::Ok, Json(yes)});
                                  });
}

Result<void> open_path(const ServiceCall& call, const std::string& path)
{
    // The rule is relative to the home folder, so without one no path is opened. With /home/u as
    // home, /home/u/notes passes and /home/u/notes/a.txt is refused.
    auto home = call.app.home_dir();
    if (!home) {
        return fail(home);
    }
    if (auto allowed = check_open_path(path, *home); !allowed) {
        return allowed;
    }
    return call.platform.open_uri(path);
}

// Every service a page may call. The permission table grants exactly these names.
const std::vector<ServiceRow>& service_rows()
{
    // A row added here is at once callable from both granted windows, because the permission table
    // is filled from these names.
    static const std::vector<ServiceRow> rows{
        {"shell:app_info",
         {},
         [](const ServiceCall& call, const CommandArgs&) {
             call.ok({{"name", kProductName}, {"version", kAppVersion}, {"identifier", kAppIdentifier}});
         }},
        {"shell:window_label", {}, [](const ServiceCall& call, const CommandArgs&) { call.ok(call.window); }},
        {"shell:window_inner_size",
         {},
         [](const ServiceCall& call, const CommandArgs&) {
             auto size = call.platform.window_inner_size(call.window);
             if (size) {
                 call.ok({{"width", size->width}, {"height", size->height}});
             } else {
                 call.error(size.error());
             }
         }},
        {"shell:window_set_size",
         {{"width", ArgType::Number}, {"height", ArgType::Number}},
         [](const ServiceCall& call, const CommandArgs& args) {
             auto width = pixel_size(call, args, "width");
             if (!width) {
                 // pixel_size has already answered, and a second answer must not follow. When both
                 // sizes are bad, only the width is reported.
                 return;
             }
             auto height = pixel_size(call, args, "height");
             if (!height) {
                 return;
             }
             // The window resized is the caller's own; the arguments cannot name another.
             call.answer(call.platform.set_window_size(call.window, Size{*width, *height}));
         }},
        {"shell:window_close",
         {},
         [](const ServiceCall& call, const CommandArgs&) { call.answer(call.platform.close_window(call.window)); }},
        {"shell:create_settings_window",
         {},
         [](const ServiceCall& call, const CommandArgs&) {
             // By the Platform contract this fails while the settings window is open, and the page
             // gets that as an error.
             call.answer(call.platform.create_window(settings_window_spec()));
         }},
        {"shell:dialog_open",
         {{"multiple", ArgType::Flag, true}, {"directory", ArgType::Flag, true}, {"title", ArgType::Text, true}},
         [](const ServiceCall& call, const CommandArgs& args) {
             OpenDialogOptions options;
             options.multiple = args.has("multiple") && args.flag("multiple");
             options.directory = args.has("directory") && args.flag("directory");
             options.title = optional_text(args, "title");
             call.platform.open_dialog(
                 call.window, options,
                 [respond = call.respond](Result<std::optional<std::vector<std::string>>> chosen) {
                     // There are three outcomes: a failure is an Error, a cancelled dialog is Ok
                     // with null, and a choice is Ok with a list of paths, even for a single file.
                     if (!chosen) {
                         respond(Reply{Reply::Kind::Error, Json(chosen.error())});
                     } else if (!chosen->has_value()) {
                         respond(Reply{Reply::Kind::Ok, Json(nullptr)});
                     } else {
                         respond(Reply{Reply::Kind::Ok, Json(**chosen)});
                     }
                 });
         }},
        {"shell:dialog_message",
         {{"title", ArgType::Text, true}, {"kind", ArgType::Text, true}, {"message", ArgType::Text}},
         [](const ServiceCall& call, const CommandArgs& args) {
             const MessageKind kind = message_kind(optional_text(args, "kind").value_or("info"));
             call.platform.message_dialog(call.window, optional_text(args, "title"), args.text("message"), kind,
                                          [respond = call.respond] {
                                              respond(Reply{Reply::Kind::Ok, Json(nullptr)});
                                          });
         }},
        {"shell:dialog_ask",
         {{"title", ArgType::Text, true}, {"message", ArgType::Text}},
         [](const ServiceCall& call, const CommandArgs& args) { ask(call, args, QuestionKind::Ask); }},
        {"shell:dialog_confirm",
         {{"title", ArgType::Text, true}, {"message", ArgType::Text}},
         [](const ServiceCall& call, const CommandArgs& args) { ask(call, args, QuestionKind::Confirm); }},
        {"shell:open_url",
         {{"url", ArgType::Text}},
         [](const ServiceCall& call, const CommandArgs& args) {
             const std::string& url = args.text("url");
             // Platform::open_uri expects an address that was already checked, so the check must
             // come first.
             if (auto allowed = check_open_url(url); !allowed) {
                 call.error(allowed.error());
                 return;
             }
             call.answer(call.platform.open_uri(url));
         }},
        {"shell:open_path",
         {{"path", ArgType::Text}},
         [](const ServiceCall& call, const CommandArgs& args) { call.answer(open_path(call, args.text("path"))); }},
        {"shell:autostart_enable",
         {},
         [](const ServiceCall& call, const CommandArgs&) { call.answer(call.login_item.enable()); }},
        {"shell:autostart_disable",
         {},
         [](const ServiceCall& call, const CommandArgs&) { call.answer(call.login_item.disable()); }},
        {"shell:autostart_is_enabled",
         {},
         [](const ServiceCall& call, const CommandArgs&) { call.answer(call.login_item.is_enabled()); }},
        {"shell:home_dir",
         {},
         [](const ServiceCall& call, const CommandArgs&) {
             auto home = call.app.home_dir();
             if (home) {
                 call.ok(home->string());
             } else {
                 call.error(home.error());
             }
         }},
        {"shell:path_join",
         {{"paths", ArgType::TextList}},
         [](const ServiceCall& call, const CommandArgs& args) {
             std::filesystem::path joined;
             for (const std::string& part : args.text_list("paths")) {
                 // Appending an empty part would add a trailing slash: "/a" joined with "" gives
                 // "/a/".
                 if (!part.empty()) {
                     // An absolute part replaces everything before it, so "/a", "b", "/c" gives
                     // "/c".
                     joined /= part;
                 }
             }
             call.ok(joined.string());
         }},
    };
    return rows;
}

} // namespace

std::vector<std::string_view> service_names()
{
    std::vector<std::string_view> names;
    for (const ServiceRow& row : service_rows()) {
        // The views point at string literals, so they outlive the returned vector.
        names.push_back(row.name);
    }
    return names;
}

// The platform and the login item are held by reference and must outlive this object.
ShellServices::ShellServices(AppHandle app, Platform& platform, LoginItem& login_item)
    : app_(std::move(app)), platform_(platform), login_item_(login_item)
{}

void ShellServices::call(const std::string& name, const nlohmann::json& args, const std::string& window,
                         const Responder& respond)
{
    // This must stay ahead of the row lookup, which uses its result without testing for the end;
    // an unknown name is turned away here.
    if (auto allowed = check_permission(window, name); !allowed) {
        respond(Reply{Reply::Kind::Error, Json(allowed.error())});
        return;
    }
    // The permission table is made from the rows, so a granted name always has one.
    const auto& rows = service_rows();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const ServiceRow& each) { return each.name == name; });
    auto checked = check_args(name, row->args, args);
    if (!checked) {
        respond(Reply{Reply::Kind::InvalidArgument, Json(checked.error())});
        return;
    }
    row->body(ServiceCall{app_, platform_, login_item_, name, window, respond}, *checked);
}

} // namespace zenfold::shell
