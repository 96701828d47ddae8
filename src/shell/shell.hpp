#pragma once

// The desktop shell as the rest of the program sees it: windows, the bridge between pages and the command table,
// the shell services pages may call (checked against the permission table), launch at login, the packed pages.
// Nothing here needs a GUI toolkit; a platform layer (src/shell/gtk, src/shell/headless) implements `Platform`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/result.hpp"

namespace zenfold::shell {

// ---------------------------------------------------------------------------------------------------------------
// Identity and windows

// The maker's web site; the opener accepts it alongside web, mail and telephone addresses.
inline constexpr const char* kMakerSite = "https://zenfold.app";
// Origin of the packed pages. Only pages of this origin may call the bridge.
inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageOrigin = "app://zenfold";

struct WindowSpec
{
    std::string label;
    std::string title;
    std::string page; // path of a packed page, such as "/index.html"
    int width = 800;
    int height = 600;
    bool resizable = true;
};

const WindowSpec& main_window_spec();
const WindowSpec& settings_window_spec();

// app://zenfold/index.html for "/index.html".
std::string page_url(std::string_view page);

struct Size
{
    int width = 0;
    int height = 0;
};

struct OpenDialogOptions
{
    bool multiple = false;
    bool directory = false;
    std::optional<std::string> title;
};

enum class MessageKind
{
    Info,
    Warning,
    Error,
};

enum class QuestionKind
{
    Ask,     // Yes / No
    Confirm, // OK / Cancel
};

// What a platform provides. Every member is called on the platform's loop thread; the dialogs answer later
// through their callback, also on the loop thread.
class Platform
{
public:
    virtual ~Platform() = default;

    // Fails when a window with the same label is open.
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual Result<Size> window_inner_size(const std::string& label) = 0;
    virtual Result<void> set_window_size(const std::string& label, Size size) = 0;
    virtual Result<void> close_window(const std::string& label) = 0;

    // nullopt: the user cancelled.
    using PathsAnswer = std::function<void(Result<std::optional<std::vector<std::string>>>)>;
    virtual void open_dialog(const std::string& parent, const OpenDialogOptions& options, PathsAnswer answer) = 0;
    virtual void message_dialog(const std::string& parent, const std::optional<std::string>& title,
                                const std::string& message, MessageKind kind, std::function<void()> done) = 0;
    virtual void question_dialog(const std::string& parent, const std::optional<std::string>& title,
                                 const std::string& message, QuestionKind kind, std::function<void(bool)> answer) = 0;

    // Opens an address or a path (already checked by the opener rules) in the user's default application.
    virtual Result<void> open_uri(const std::string& uri) = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Permissions

// The names of the shell services, in the order of the rows that serve them.
std::vector<std::string_view> service_names();

// Services a page may call, by window: every service, for the windows granted. Anything absent is refused.
struct Grant
{
    std::string_view service;
};
const std::vector<Grant>& permission_table();
// The windows the grant covers.
const std::vector<std::string>& granted_windows();

// Succeeds when `window` may call `service`; otherwise the shell's refusal text.
Result<void> check_permission(std::string_view window, std::string_view service);
// The opener's limits: web (http, https), mail and telephone addresses and the maker's site.
Result<void> check_open_url(std::string_view url);
// The opener's limit on paths: only direct entries of the home folder ("$HOME/*", no separator in the name).
Result<void> check_open_path(const std::filesystem::path& path, const std::filesystem::path& home);

// ---------------------------------------------------------------------------------------------------------------
// Launch at login

class LoginItem
{
public:
    virtual ~LoginItem() = default;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

// An XDG autostart entry, $XDG_CONFIG_HOME/autostart/com.zenfold.app.desktop (else ~/.config/autostart/...),
// that starts `executable` with no arguments.
class XdgLoginItem : public LoginItem
{
public:
    explicit XdgLoginItem(std::filesystem::path executable);
    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> is_enabled() override;

    static Result<std::filesystem::path> entry_path();

private:
    std::filesystem::path executable_;
};

// The text of a desktop entry's Exec key that runs `executable` with no arguments, quoted so that spaces,
// quotes, dollar signs and percent signs in the path stay part of the one argument.
std::string desktop_exec_value(const std::filesystem::path& executable);

// ---------------------------------------------------------------------------------------------------------------
// Shell services and the bridge

// Answers one call; may be called from any thread.
using Responder = std::function<void(Reply)>;

// The shell services of the pages ("shell:..."), each checked against the permission table before it runs.
class ShellServices
{
public:
    ShellServices(AppHandle app, Platform& platform, LoginItem& login_item);

    static bool is_service(std::string_view name) { return name.starts_with("shell:"); }
    // Call on the platform's loop thread.
    void call(const std::string& name, const nlohmann::json& args, const std::string& window, const Responder& respond);

private:
    AppHandle app_;
    Platform& platform_;
    LoginItem& login_item_;
};

// One page call in, one answer out: routes shell services to `ShellServices` and everything else to the command
// table. Call on the platform's loop thread; the answer may come from another thread (asynchronous commands).
class Bridge
{
public:
    Bridge(AppHandle app, const Dispatcher& table, ShellServices& services);

    void call(const std::string& name, const nlohmann::json& args, const std::string& window,
              const Responder& respond) const;

    // The page's wire form: request {"cmd":NAME,"args":{...}}; answer {"ok":RESULT} or {"error":TEXT}.
    void call_text(const std::string& request, const std::string& window,
                   const std::function<void(std::string)>& respond) const;
    static std::string reply_text(const Reply& reply);

private:
    AppHandle app_;
    const Dispatcher& table_;
    ShellServices& services_;
};

// The script injected into every page at document start: defines window.__ZENFOLD__ (invoke, listen).
const std::string& bridge_script();
// The script that hands one event to the page's listeners.
std::string event_script(const std::string& name, const nlohmann::ordered_json& payload);

// ---------------------------------------------------------------------------------------------------------------
// Packed pages

// One file of the packed pages, stored Brotli-compressed in the executable.
struct PackedFile
{
    const char* path; // "/index.html"
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

struct ServedFile
{
    std::string content_type;
    std::string body;
};

// The content type for a path, by its extension.
std::string content_type_for(std::string_view path);

// Looks up a request path ("/", "/index.html", "/assets/x.js?v=1") among the packed files and decompresses it.
Result<ServedFile> serve_packed(const std::vector<PackedFile>& files, std::string_view request_path);

// The application's packed pages: defined by the source that zenfold-pack generates from the page folder at
// build time, linked into the desktop executable only.
const std::vector<PackedFile>& packed_pages();

// Brotli-compresses `data` (the packing tool and the tests use it).
std::string brotli_compress(std::string_view data);

} // namespace zenfold::shell
