#pragma once

// Internal to the GTK shell: the shell object and its windows, shared by the files of this folder, one per concern
// (gtk_shell.cpp: application and exit; page_window.cpp: windows, their URI scheme and bridge; dialogs.cpp: dialogs
// and the opener; drag_drop.cpp: file drags).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/instance_lock.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace zenfold::shell::gtk::detail {

using Json = nlohmann::json;

// Runs `work` on the GTK main loop. Safe from any thread; the only way replies and events reach pages.
void post_to_loop(std::function<void()> work);

// Whether a URI is one of the application's own pages (app://zenfold/...).
bool is_own_page(const char* uri);

class GtkShell;

// One window: a GTK window with the application's menu bar over one web view showing a packed page.
struct PageWindow
{
    GtkShell* shell = nullptr;
    std::string label;
    std::string url;
    GtkWidget* window = nullptr;
    GtkWidget* menubar = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    Size requested;
    bool size_pending = true; // the requested size waits for the first layout, which tells the menu bar's height

    // Events wait here while the page is loading; they are delivered when it has loaded.
    bool page_ready = false;
    std::vector<std::string> queued;

    // File drags over this window.
    bool drag_inside = false;
    bool enter_pending = false;
    bool drop_pending = false;
    unsigned drag_generation = 0;
};

class GtkShell : public Platform
{
public:
    GtkShell(AppHandle app, const Dispatcher& table, const Options& options)
        : app_(std::move(app)), login_item_(app_.executable_dir() / kProductName), services_(app_, *this, login_item_),
          bridge_(app_, table, services_), options_(options)
    {}

    int run();
    // Shows a notification now (the service is known to be there).
    void send_notification(const std::string& text);

    // Platform
    Result<void> create_window(const WindowSpec& spec) override;
    Result<Size> window_inner_size(const std::string& label) override;
    Result<void> set_window_size(const std::string& label, Size size) override;
    Result<void> close_window(const std::string& label) override;
    void open_dialog(const std::string& parent, const OpenDialogOptions& options, PathsAnswer answer) override;
    void message_dialog(const std::string& parent, const std::optional<std::string>& title, const std::string& message,
                        MessageKind kind, std::function<void()> done) override;
    void question_dialog(const std::string& parent, const std::optional<std::string>& title, const std::string& message,
                         QuestionKind kind, std::function<void(bool)> answer) override;
    Result<void> open_uri(const std::string& uri) override;

private:
    // Lifecycle
    static void on_activate(GtkApplication* gapp, gpointer self);
    static GdkFilterReturn filter_x_event(GdkXEvent* native, GdkEvent* event, gpointer self);
    void exit_requested();
    // The application's exit handling, or a plain exit request when it gave none.
    void run_exit_handling();
    void on_exit_handler(int status);

    // Windows
    PageWindow* find(const std::string& label);
    GtkWindow* parent_of(const std::string& label);
    void install_menu();
    void set_window_icon();
    void window_destroyed(PageWindow* window);
    void apply_requested_size(PageWindow* window);

    // Pages
    void deliver(PageWindow* window, const std::string& script);
    void broadcast(const std::string& script);
    void emit_to(PageWindow* window, const std::string& name, const Json& payload);
    void serve_page(WebKitURISchemeRequest* request);
    void handle_message(PageWindow* window, JSCValue* value, WebKitScriptMessageReply* reply);
    bool decide_policy(PageWindow* window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    // Drags
    void connect_drag_signals(PageWindow* window);

    // Notifications
    void notify_batch_done(const std::string& text);
    void present_main_window();

    AppHandle app_;
    XdgLoginItem login_item_;
    ShellServices services_;
    Bridge bridge_;
    Options options_;

    GtkApplication* gapp_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<PageWindow>> windows_;
    std::thread::id loop_thread_;
    InstanceLock instance_lock_;
    bool exit_seen_ = false;
    bool quitting_ = false;
    int exit_status_ = 0;
};

} // namespace zenfold::shell::gtk::detail
