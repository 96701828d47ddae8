#include "shell/shell.hpp"

#include <map>

namespace zenfold::shell {
namespace {

using Json = nlohmann::json;

struct Call
{
    const std::string& name;
    const Json& args;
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
            ok(nullptr);
        } else {
            error(result.error());
        }
    }

    const Json* find(const std::string& key) const
    {
        if (!args.is_object()) {
            return nullptr;
        }
        auto it = args.find(key);
        return it == args.end() || it->is_null() ? nullptr : &*it;
    }

    // Each reader answers the call with the invalid-argument error and returns nullopt when the key is missing
    // or of another type.
    std::optional<std::string> text(const std::string& key) const
    {
        const Json* value = find(key);
        if (value == nullptr) {
            invalid(key, "missing required key " + key);
            return std::nullopt;
        }
        if (!value->is_string()) {
            invalid(key, std::string("expected a string, found ") + value->type_name());
            return std::nullopt;
        }
        return value->get<std::string>();
    }
    // An optional text: absent or null is fine, another type is not. Returns false after answering.
    bool optional_text(const std::string& key, std::optional<std::string>& out) const
    {
        const Json* value = find(key);
        if (value == nullptr) {
            return true;
        }
        if (!value->is_string()) {
            invalid(key, std::string("expected a string, found ") + value->type_name());
            return false;
        }
        out = value->get<std::string>();
        return true;
    }
    bool optional_bool(const std::string& key, bool& out) const
    {
        const Json* value = find(key);
        if (value == nullptr) {
            return true;
        }
        if (!value->is_boolean()) {
            invalid(key, std::string("expected a boolean, found ") + value->type_name());
            return false;
        }
        out = value->get<bool>();
        return true;
    }
    std::optional<int> size_value(const std::string& key) const
    {
        const Json* value = find(key);
        if (value == nullptr) {
            invalid(key, "missing required key " + key);
            return std::nullopt;
        }
        if (!value->is_number()) {
            invalid(key, std::string("expected a number, found ") + value->type_name());
            return std::nullopt;
        }
        const double number = value->get<double>();
        if (!(number >= 1 && number <= 100000)) {
            invalid(key, "expected a size from 1 to 100000 pixels");
            return std::nullopt;
        }
        return static_cast<int>(number + 0.5);
    }
};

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

} // namespace

ShellServices::ShellServices(AppHandle app, Platform& platform, LoginItem& login_item)
    : app_(std::move(app)), platform_(platform), login_item_(login_item)
{}

void ShellServices::call(const std::string& name, const nlohmann::json& args, const std::string& window,
                         const Responder& respond)
{
    const Call call{name, args, window, respond};
    if (auto allowed = check_permission(window, name); !allowed) {
        respond(Reply{Reply::Kind::Error, Json(allowed.error())});
        return;
    }

    if (name == "shell:app_info") {
        call.ok({{"name", kProductName}, {"version", kAppVersion}, {"identifier", kAppIdentifier}});
    } else if (name == "shell:window_label") {
        call.ok(window);
    } else if (name == "shell:window_inner_size") {
        auto size = platform_.window_inner_size(window);
        if (size) {
            call.ok({{"width", size->width}, {"height", size->height}});
        } else {
            call.error(size.error());
        }
    } else if (name == "shell:window_set_size") {
        auto width = call.size_value("width");
        if (!width) {
            return;
        }
        auto height = call.size_value("height");
        if (!height) {
            return;
        }
        call.answer(platform_.set_window_size(window, Size{*width, *height}));
    } else if (name == "shell:window_close") {
        call.answer(platform_.close_window(window));
    } else if (name == "shell:create_settings_window") {
        call.answer(platform_.create_window(settings_window_spec()));
    } else if (name == "shell:dialog_open") {
        OpenDialogOptions options;
        if (!call.optional_bool("multiple", options.multiple) || !call.optional_bool("directory", options.directory) ||
            !call.optional_text("title", options.title)) {
            return;
        }
        platform_.open_dialog(window, options, [respond](Result<std::optional<std::vector<std::string>>> chosen) {
            if (!chosen) {
                respond(Reply{Reply::Kind::Error, Json(chosen.error())});
            } else if (!chosen->has_value()) {
                respond(Reply{Reply::Kind::Ok, Json(nullptr)});
            } else {
                respond(Reply{Reply::Kind::Ok, Json(**chosen)});
            }
        });
    } else if (name == "shell:dialog_message") {
        std::optional<std::string> title;
        std::optional<std::string> kind;
        if (!call.optional_text("title", title) || !call.optional_text("kind", kind)) {
            return;
        }
        auto message = call.text("message");
        if (!message) {
            return;
        }
        platform_.message_dialog(window, title, *message, message_kind(kind.value_or("info")), [respond] {
            respond(Reply{Reply::Kind::Ok, Json(nullptr)});
        });
    } else if (name == "shell:dialog_ask" || name == "shell:dialog_confirm") {
        std::optional<std::string> title;
        if (!call.optional_text("title", title)) {
            return;
        }
        auto message = call.text("message");
        if (!message) {
            return;
        }
        const QuestionKind kind = name == "shell:dialog_ask" ? QuestionKind::Ask : QuestionKind::Confirm;
        platform_.question_dialog(window, title, *message, kind, [respond](bool yes) {
            respond(Reply{Reply::Kind::Ok, Json(yes)});
        });
    } else if (name == "shell:open_url") {
        auto url = call.text("url");
        if (!url) {
            return;
        }
        if (auto allowed = check_open_url(*url); !allowed) {
            call.error(allowed.error());
            return;
        }
        call.answer(platform_.open_uri(*url));
    } else if (name == "shell:open_path") {
        auto path = call.text("path");
        if (!path) {
            return;
        }
        auto home = app_.home_dir();
        if (!home) {
            call.error(home.error());
            return;
        }
        if (auto allowed = check_open_path(*path, *home); !allowed) {
            call.error(allowed.error());
            return;
        }
        call.answer(platform_.open_uri(*path));
    } else if (name == "shell:autostart_enable") {
        call.answer(login_item_.enable());
    } else if (name == "shell:autostart_disable") {
        call.answer(login_item_.disable());
    } else if (name == "shell:autostart_is_enabled") {
        auto enabled = login_item_.is_enabled();
        if (enabled) {
            call.ok(*enabled);
        } else {
            call.error(enabled.error());
        }
    } else if (name == "shell:home_dir") {
        auto home = app_.home_dir();
        if (home) {
            call.ok(home->string());
        } else {
            call.error(home.error());
        }
    } else if (name == "shell:path_join") {
        const Json* paths = call.find("paths");
        if (paths == nullptr || !paths->is_array()) {
            call.invalid("paths", paths == nullptr
                                      ? "missing required key paths"
                                      : std::string("expected a list of strings, found ") + paths->type_name());
            return;
        }
        std::filesystem::path joined;
        for (const Json& part : *paths) {
            if (!part.is_string()) {
                call.invalid("paths",
                             std::string("expected a list of strings, found an element of type ") + part.type_name());
                return;
            }
            const std::string text = part.get<std::string>();
            if (!text.empty()) {
                joined /= text;
            }
        }
        call.ok(joined.string());
    } else {
        // In the permission table but served by no code: a fault of this program, not of the page.
        call.error(name + " is not available in this shell");
    }
}

} // namespace zenfold::shell
