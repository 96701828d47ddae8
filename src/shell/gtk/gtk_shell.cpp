#include "shell/gtk/gtk_shell.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/lifecycle.hpp"
#include "lib/log.hpp"

namespace zenfold::shell::gtk {
namespace {

using Json = nlohmann::json;

// Runs `work` on the GTK main loop. Safe from any thread; the only way replies and events reach pages.
void post_to_loop(std::function<void()> work)
{
    auto* task = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string page_prefix()
{
    return std::string(kPageOrigin) + "/";
}

bool is_own_page(const char* uri)
{
    return uri != nullptr && std::string_view(uri).starts_with(page_prefix());
}

std::vector<std::string> paths_from_selection(GtkSelectionData* selection)
{
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) {
        return paths;
    }
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path != nullptr) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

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

    AppHandle app_;
    XdgLoginItem login_item_;
    ShellServices services_;
    Bridge bridge_;
    Options options_;

    GtkApplication* gapp_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<PageWindow>> windows_;
    std::thread::id loop_thread_;
    bool exit_seen_ = false;
    bool quitting_ = false;
    int exit_status_ = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Lifecycle

int GtkShell::run()
{
    loop_thread_ = std::this_thread::get_id();
    gapp_ = gtk_application_new(kAppIdentifier, G_APPLICATION_NON_UNIQUE);
    g_set_application_name(kProductName);
    g_signal_connect(gapp_, "activate", G_CALLBACK(on_activate), this);

    app_.set_exit_handler([this](int status) {
        if (std::this_thread::get_id() == loop_thread_) {
            on_exit_handler(status);
        } else {
            post_to_loop([this, status] { on_exit_handler(status); });
        }
    });
    app_.listen([this](const std::string& name, const nlohmann::ordered_json& payload) {
        std::string script = event_script(name, payload);
        post_to_loop([this, script = std::move(script)] { broadcast(script); });
    });

    auto on_signal = [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->exit_requested();
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGTERM, on_signal, this);

    char program[] = "zenfold";
    char* argv[] = {program, nullptr};
    const int loop_status = g_application_run(G_APPLICATION(gapp_), 1, argv);

    // The loop has ended: the exit event.
    handle_exit_event(app_);
    return loop_status != 0 ? loop_status : exit_status_;
}

void GtkShell::on_activate(GtkApplication*, gpointer data)
{
    auto* self = static_cast<GtkShell*>(data);
    if (self->context_ != nullptr) {
        return; // activated again; the windows exist
    }
    // Closing the last window is an exit request that the exit handling answers; GTK must not quit by itself.
    g_application_hold(G_APPLICATION(self->gapp_));

    auto data_dir = self->app_.app_data_dir();
    if (!data_dir) {
        std::cerr << "zenfold: the application could not be built: " << data_dir.error() << std::endl;
        std::fflush(nullptr);
        _exit(1);
    }
    const std::string webview_data = (*data_dir / "webview").string();
    const std::string webview_cache = (*data_dir / "webview-cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", webview_data.c_str(), "base-cache-directory", webview_cache.c_str(), nullptr);
    self->context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    webkit_web_context_register_uri_scheme(
        self->context_, kPageScheme,
        [](WebKitURISchemeRequest* request, gpointer shell) { static_cast<GtkShell*>(shell)->serve_page(request); },
        self, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

    if (self->options_.automation) {
        webkit_web_context_set_automation_allowed(self->context_, TRUE);
        g_signal_connect(self->context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer shell) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, kProductName);
                             webkit_application_info_set_version(info, 1, 0, 0);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(
                                 session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                     auto* owner = static_cast<GtkShell*>(data);
                                     PageWindow* main = owner->find(main_window_spec().label);
                                     if (main == nullptr) {
                                         if (!owner->create_window(main_window_spec())) {
                                             return nullptr;
                                         }
                                         main = owner->find(main_window_spec().label);
                                     }
                                     return main->view;
                                 }),
                                 shell);
                         }),
                         self);
    }

    self->install_menu();
    self->set_window_icon();
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        gdk_window_add_filter(nullptr, filter_x_event, self);
    }

    if (auto created = self->create_window(main_window_spec()); !created) {
        std::cerr << "zenfold: the application could not be built: " << created.error() << std::endl;
        std::fflush(nullptr);
        _exit(1);
    }
    // Page calls are messages on this same loop, so none is served before the hook has finished.
    if (auto setup = run_setup_hook(self->app_); !setup) {
        std::cerr << "zenfold: setup failed: " << setup.error() << std::endl;
        std::fflush(nullptr);
        _exit(1);
    }
}

// A top-level window that the X server destroyed without a close request (a tool such as `xdotool windowclose`, a
// failing window manager) first reports an unmap. Anything that then asks the server about the window (WebKit
// does, for the window's monitor) gets an X error, which GDK answers by ending the program at once, without the
// exit handling. Such an unmap is therefore dropped; the destroy notice that follows destroys the widget, whose
// handler runs the exit handling as after a close.
GdkFilterReturn GtkShell::filter_x_event(GdkXEvent* native, GdkEvent*, gpointer data)
{
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != UnmapNotify) {
        return GDK_FILTER_CONTINUE;
    }
    auto* self = static_cast<GtkShell*>(data);
    const Window unmapped = event->xunmap.window;
    for (const auto& [label, window] : self->windows_) {
        GdkWindow* gdk = gtk_widget_get_window(window->window);
        if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk) || GDK_WINDOW_XID(gdk) != unmapped) {
            continue;
        }
        GdkDisplay* display = gdk_window_get_display(gdk);
        XWindowAttributes attributes;
        gdk_x11_display_error_trap_push(display);
        XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), unmapped, &attributes);
        const bool gone = gdk_x11_display_error_trap_pop(display) != 0;
        return gone ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }
    return GDK_FILTER_CONTINUE;
}

void GtkShell::exit_requested()
{
    handle_exit_event(app_);
}

// The exit handling ends by asking to exit; that request is delivered as one more exit-requested event (so the
// handling runs again, harmlessly), and the next request ends the loop.
void GtkShell::on_exit_handler(int status)
{
    exit_status_ = status;
    if (!exit_seen_) {
        exit_seen_ = true;
        handle_exit_event(app_);
        return;
    }
    if (!quitting_) {
        quitting_ = true;
        g_application_quit(G_APPLICATION(gapp_));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Menu and icon

void GtkShell::install_menu()
{
    struct Action
    {
        const char* name;
        void (*run)(GSimpleAction*, GVariant*, gpointer);
    };
    static const Action app_actions[] = {
        {"quit", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<GtkShell*>(self)->exit_requested(); }},
        {"about",
         [](GSimpleAction*, GVariant*, gpointer self) {
             auto* shell = static_cast<GtkShell*>(self);
             GtkWindow* parent = gtk_application_get_active_window(shell->gapp_);
             gtk_show_about_dialog(parent, "program-name", "Zenfold", "version", kAppVersion, "comments",
                                   "Files your documents into category folders, on your own machine.", "website",
                                   kMakerSite, "logo-icon-name", kAppIdentifier, nullptr);
         }},
    };
    for (const Action& action : app_actions) {
        GSimpleAction* simple = g_simple_action_new(action.name, nullptr);
        g_signal_connect(simple, "activate", G_CALLBACK(action.run), this);
        g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(simple));
        g_object_unref(simple);
    }

    struct Accel
    {
        const char* action;
        const char* keys;
    };
    static const Accel accels[] = {
        {"app.quit", "<Primary>q"},       {"win.close", "<Primary>w"}, {"win.minimize", "<Primary>m"},
        {"win.fullscreen", "F11"},        {"win.undo", "<Primary>z"},  {"win.redo", "<Primary><Shift>z"},
        {"win.cut", "<Primary>x"},        {"win.copy", "<Primary>c"},  {"win.paste", "<Primary>v"},
        {"win.select-all", "<Primary>a"},
    };
    for (const Accel& accel : accels) {
        const char* keys[] = {accel.keys, nullptr};
        gtk_application_set_accels_for_action(gapp_, accel.action, keys);
    }

    GMenu* bar = g_menu_new();
    GMenu* app_menu = g_menu_new();
    g_menu_append(app_menu, "About Zenfold", "app.about");
    g_menu_append(app_menu, "Quit", "app.quit");
    g_menu_append_submenu(bar, "Zenfold", G_MENU_MODEL(app_menu));
    GMenu* edit = g_menu_new();
    g_menu_append(edit, "Undo", "win.undo");
    g_menu_append(edit, "Redo", "win.redo");
    g_menu_append(edit, "Cut", "win.cut");
    g_menu_append(edit, "Copy", "win.copy");
    g_menu_append(edit, "Paste", "win.paste");
    g_menu_append(edit, "Select All", "win.select-all");
    g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));
    GMenu* view = g_menu_new();
    g_menu_append(view, "Full Screen", "win.fullscreen");
    g_menu_append_submenu(bar, "View", G_MENU_MODEL(view));
    GMenu* window = g_menu_new();
    g_menu_append(window, "Minimize", "win.minimize");
    g_menu_append(window, "Close Window", "win.close");
    g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window));
    GMenu* help = g_menu_new();
    g_menu_append(help, "About Zenfold", "app.about");
    g_menu_append_submenu(bar, "Help", G_MENU_MODEL(help));
    gtk_application_set_menubar(gapp_, G_MENU_MODEL(bar));
    for (GMenu* menu : {app_menu, edit, view, window, help, bar}) {
        g_object_unref(menu);
    }
}

void GtkShell::set_window_icon()
{
    if (options_.icons == nullptr) {
        return;
    }
    auto icon = serve_packed(*options_.icons, "/128x128.png");
    if (!icon) {
        return;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
}

// ---------------------------------------------------------------------------------------------------------------
// Windows

PageWindow* GtkShell::find(const std::string& label)
{
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkShell::parent_of(const std::string& label)
{
    PageWindow* window = find(label);
    return window == nullptr ? nullptr : GTK_WINDOW(window->window);
}

Result<void> GtkShell::create_window(const WindowSpec& spec)
{
    if (windows_.contains(spec.label)) {
        return fail("a window with the label `" + spec.label + "` already exists");
    }
    auto owned = std::make_unique<PageWindow>();
    PageWindow* window = owned.get();
    window->shell = this;
    window->label = spec.label;
    window->url = page_url(spec.page);
    window->requested = Size{spec.width, spec.height};

    window->content = webkit_user_content_manager_new();
    // The bridge exists only in pages of the application's own origin.
    const char* allow[] = {"app://zenfold/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, "zenfold", nullptr);
    g_signal_connect(window->content, "script-message-with-reply-received::zenfold",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         auto* page = static_cast<PageWindow*>(data);
                         page->shell->handle_message(page, value, reply);
                         return TRUE;
                     }),
                     window);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                window->content, "is-controlled-by-automation",
                                                options_.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, developer_extras_enabled(options_) ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(window->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         auto* page = static_cast<PageWindow*>(data);
                         return page->shell->decide_policy(page, decision, type) ? TRUE : FALSE;
                     }),
                     window);
    g_signal_connect(window->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* page = static_cast<PageWindow*>(data);
                         if (event == WEBKIT_LOAD_STARTED) {
                             page->page_ready = false;
                         } else if (event == WEBKIT_LOAD_FINISHED) {
                             page->page_ready = true;
                             auto queued = std::move(page->queued);
                             page->queued.clear();
                             for (const auto& item : queued) {
                                 page->shell->deliver(page, item);
                             }
                             if (page->shell->options_.on_page_loaded) {
                                 page->shell->options_.on_page_loaded(page->label);
                             }
                         }
                     }),
                     window);
    g_signal_connect(window->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                         auto* page = static_cast<PageWindow*>(data);
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                             return;
                         }
                         log::error_line(
                             "The page of window " + page->label + " ended unexpectedly (" +
                             (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed") +
                             "); reloading it");
                         page->page_ready = false;
                         webkit_web_view_load_uri(view, page->url.c_str());
                     }),
                     window);
    connect_drag_signals(window);
    g_signal_connect(window->view, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                         auto* page = static_cast<PageWindow*>(data);
                         if (page->size_pending && gtk_widget_get_realized(GTK_WIDGET(page->view))) {
                             // A resize asked for inside a layout pass is lost; ask right after it.
                             page->size_pending = false;
                             GtkShell* shell = page->shell;
                             post_to_loop([shell, label = page->label] {
                                 if (PageWindow* current = shell->find(label)) {
                                     shell->apply_requested_size(current);
                                 }
                             });
                         }
                     }),
                     window);

    window->window = gtk_application_window_new(gapp_);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window->window), TRUE);
    gtk_window_set_title(GTK_WINDOW(window->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window->window), spec.resizable ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

    struct WinAction
    {
        const char* name;
        void (*run)(PageWindow*);
    };
    static const WinAction win_actions[] = {
        {"close", [](PageWindow* w) { gtk_window_close(GTK_WINDOW(w->window)); }},
        {"minimize", [](PageWindow* w) { gtk_window_iconify(GTK_WINDOW(w->window)); }},
        {"fullscreen",
         [](PageWindow* w) {
             GdkWindow* gdk = gtk_widget_get_window(w->window);
             if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
                 gtk_window_unfullscreen(GTK_WINDOW(w->window));
             } else {
                 gtk_window_fullscreen(GTK_WINDOW(w->window));
             }
         }},
        {"undo", [](PageWindow* w) { webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_UNDO); }},
        {"redo", [](PageWindow* w) { webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_REDO); }},
        {"cut", [](PageWindow* w) { webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", [](PageWindow* w) { webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste",
         [](PageWindow* w) { webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all",
         [](PageWindow* w) { webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    };
    for (const WinAction& action : win_actions) {
        GSimpleAction* simple = g_simple_action_new(action.name, nullptr);
        g_signal_connect(simple, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
                             const char* name = g_action_get_name(G_ACTION(self));
                             for (const WinAction& candidate : win_actions) {
                                 if (std::string_view(candidate.name) == name) {
                                     candidate.run(static_cast<PageWindow*>(data));
                                 }
                             }
                         }),
                         window);
        g_action_map_add_action(G_ACTION_MAP(window->window), G_ACTION(simple));
        g_object_unref(simple);
    }

    g_signal_connect(window->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* page = static_cast<PageWindow*>(data);
                         page->shell->window_destroyed(page);
                     }),
                     window);

    windows_.emplace(spec.label, std::move(owned));
    app_.add_window(spec.label);
    webkit_web_view_load_uri(window->view, window->url.c_str());
    gtk_widget_show_all(window->window);
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
}

void GtkShell::window_destroyed(PageWindow* window)
{
    const std::string label = window->label;
    g_object_unref(window->content);
    app_.remove_window(label);
    windows_.erase(label); // `window` is gone from here on
    if (windows_.empty() && !exit_seen_) {
        exit_requested();
    }
}

Result<Size> GtkShell::window_inner_size(const std::string& label)
{
    PageWindow* window = find(label);
    if (window == nullptr) {
        return fail("window `" + label + "` is not open");
    }
    if (!gtk_widget_get_realized(GTK_WIDGET(window->view)) ||
        gtk_widget_get_allocated_width(GTK_WIDGET(window->view)) <= 1) {
        return window->requested;
    }
    return Size{gtk_widget_get_allocated_width(GTK_WIDGET(window->view)),
                gtk_widget_get_allocated_height(GTK_WIDGET(window->view))};
}

Result<void> GtkShell::set_window_size(const std::string& label, Size size)
{
    PageWindow* window = find(label);
    if (window == nullptr) {
        return fail("window `" + label + "` is not open");
    }
    window->requested = size;
    apply_requested_size(window);
    return {};
}

// The sizes pages ask for are the page's own; the menu bar comes on top of them. Until the window has been laid
// out its height is not known, so the size is applied again at the first layout.
void GtkShell::apply_requested_size(PageWindow* window)
{
    int extra = 0;
    window->size_pending = !gtk_widget_get_realized(GTK_WIDGET(window->view));
    if (!window->size_pending) {
        extra = std::max(0, gtk_widget_get_allocated_height(window->window) -
                                gtk_widget_get_allocated_height(GTK_WIDGET(window->view)));
    }
    gtk_window_resize(GTK_WINDOW(window->window), window->requested.width, window->requested.height + extra);
}

Result<void> GtkShell::close_window(const std::string& label)
{
    PageWindow* window = find(label);
    if (window == nullptr) {
        return fail("window `" + label + "` is not open");
    }
    // Closed after the answer has gone back, as if the user had closed it.
    GtkWidget* widget = window->window;
    g_object_ref(widget);
    post_to_loop([widget] {
        gtk_window_close(GTK_WINDOW(widget));
        g_object_unref(widget);
    });
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Dialogs and opener

void GtkShell::open_dialog(const std::string& parent, const OpenDialogOptions& options, PathsAnswer answer)
{
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.value_or(options.directory ? "Open Folder" : "Open File");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent_of(parent), action, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple ? TRUE : FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* pending = new PathsAnswer(std::move(answer));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<PathsAnswer> reply(static_cast<PathsAnswer*>(data));
                         std::optional<std::vector<std::string>> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             chosen.emplace();
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                             for (GSList* item = files; item != nullptr; item = item->next) {
                                 chosen->emplace_back(static_cast<char*>(item->data));
                                 g_free(item->data);
                             }
                             g_slist_free(files);
                         }
                         (*reply)(std::move(chosen));
                         g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkShell::message_dialog(const std::string& parent, const std::optional<std::string>& title,
                              const std::string& message, MessageKind kind, std::function<void()> done)
{
    const GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_of(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.value_or(kProductName).c_str());
    auto* pending = new std::function<void()>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
                         std::unique_ptr<std::function<void()>> reply(static_cast<std::function<void()>*>(data));
                         gtk_widget_destroy(GTK_WIDGET(self));
                         (*reply)();
                     }),
                     pending);
    gtk_widget_show(dialog);
}

void GtkShell::question_dialog(const std::string& parent, const std::optional<std::string>& title,
                               const std::string& message, QuestionKind kind, std::function<void(bool)> answer)
{
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_of(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, kind == QuestionKind::Ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL, "%s",
        message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.value_or(kProductName).c_str());
    auto* pending = new std::function<void(bool)>(std::move(answer));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(bool)>> reply(
                             static_cast<std::function<void(bool)>*>(data));
                         gtk_widget_destroy(GTK_WIDGET(self));
                         (*reply)(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                     }),
                     pending);
    gtk_widget_show(dialog);
}

Result<void> GtkShell::open_uri(const std::string& uri)
{
    std::string target = uri;
    if (uri.starts_with('/')) {
        gchar* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
        if (file_uri == nullptr) {
            return fail("Failed to open " + uri + ": not a valid path");
        }
        target = file_uri;
        g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        std::string text = "Failed to open " + uri + ": " + (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return fail(text);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Pages: the scheme, the bridge, events and navigation

void GtkShell::serve_page(WebKitURISchemeRequest* request)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    Result<ServedFile> file = fail("no pages are packed");
    if (!is_own_page(uri) || options_.pages == nullptr) {
        file = fail(std::string("Not found: ") + (uri != nullptr ? uri : ""));
    } else {
        file = serve_packed(*options_.pages, path != nullptr ? path : "/");
    }
    if (!file) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::handle_message(PageWindow* window, JSCValue* value, WebKitScriptMessageReply* reply)
{
    if (!is_own_page(webkit_web_view_get_uri(window->view)) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the application's pages");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    const std::string request = text;
    g_free(text);

    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    auto answered = std::make_shared<bool>(false);
    bridge_.call_text(request, window->label, [reply, js, answered, this](std::string answer) {
        auto send = [reply, js, answered, answer = std::move(answer)] {
            if (*answered) {
                return;
            }
            *answered = true;
            JSCValue* result = jsc_value_new_string(js, answer.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        if (std::this_thread::get_id() == loop_thread_) {
            send();
        } else {
            post_to_loop(std::move(send));
        }
    });
}

void GtkShell::deliver(PageWindow* window, const std::string& script)
{
    if (!window->page_ready) {
        window->queued.push_back(script);
        return;
    }
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::broadcast(const std::string& script)
{
    for (auto& [label, window] : windows_) {
        deliver(window.get(), script);
    }
}

void GtkShell::emit_to(PageWindow* window, const std::string& name, const Json& payload)
{
    deliver(window, event_script(name, payload));
}

bool GtkShell::decide_policy(PageWindow*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return false; // responses: WebKit's default
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

    if (!new_window && is_own_page(uri)) {
        webkit_policy_decision_use(decision);
        return true;
    }
    // Everything else stays out of the window. A primary-button click on a link to a web, mail or telephone
    // address that asks for a new window (target, Ctrl or Shift) opens it in the default application.
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool asks_new_window = new_window || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const bool plain_button = webkit_navigation_action_get_mouse_button(action) == 1 &&
                              (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) == 0;
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        asks_new_window && plain_button && uri != nullptr && !is_own_page(uri) && check_open_url(uri)) {
        if (auto opened = open_uri(uri); !opened) {
            log::error_line(opened.error());
        }
    } else if (uri != nullptr && !is_own_page(uri)) {
        log::line(std::string("Refused navigation to ") + uri);
    }
    webkit_policy_decision_ignore(decision);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// File drags. The page cannot see the paths of dropped files, so the window takes the drag itself and tells its
// page through "shell:drag-enter", "shell:drag-leave" and "shell:drag-drop".

void GtkShell::connect_drag_signals(PageWindow* window)
{
    GtkWidget* widget = GTK_WIDGET(window->view);
    g_signal_connect(
        widget, "drag-motion",
        G_CALLBACK(+[](GtkWidget* self, GdkDragContext* drag, gint, gint, guint time, gpointer data) -> gboolean {
            auto* page = static_cast<PageWindow*>(data);
            g_signal_stop_emission_by_name(self, "drag-motion");
            if (!page->drag_inside) {
                page->drag_inside = true;
                page->enter_pending = true;
                ++page->drag_generation;
                gtk_drag_get_data(self, drag, gdk_atom_intern_static_string("text/uri-list"), time);
            }
            gdk_drag_status(drag, GDK_ACTION_COPY, time);
            return TRUE;
        }),
        window);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(+[](GtkWidget* self, GdkDragContext*, guint, gpointer data) {
                         auto* page = static_cast<PageWindow*>(data);
                         g_signal_stop_emission_by_name(self, "drag-leave");
                         page->drag_inside = false;
                         // GTK sends a leave just before a drop; report it only if no drop follows.
                         const unsigned generation = page->drag_generation;
                         GtkShell* shell = page->shell;
                         const std::string label = page->label;
                         post_to_loop([shell, label, generation] {
                             PageWindow* current = shell->find(label);
                             if (current != nullptr && current->drag_generation == generation &&
                                 !current->drop_pending && !current->drag_inside) {
                                 current->enter_pending = false;
                                 shell->emit_to(current, "shell:drag-leave", nullptr);
                             }
                         });
                     }),
                     window);
    g_signal_connect(
        widget, "drag-drop",
        G_CALLBACK(+[](GtkWidget* self, GdkDragContext* drag, gint, gint, guint time, gpointer data) -> gboolean {
            auto* page = static_cast<PageWindow*>(data);
            g_signal_stop_emission_by_name(self, "drag-drop");
            page->drop_pending = true;
            gtk_drag_get_data(self, drag, gdk_atom_intern_static_string("text/uri-list"), time);
            return TRUE;
        }),
        window);
    g_signal_connect(
        widget, "drag-data-received",
        G_CALLBACK(+[](GtkWidget* self, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                       guint time, gpointer data) {
            auto* page = static_cast<PageWindow*>(data);
            g_signal_stop_emission_by_name(self, "drag-data-received");
            const std::vector<std::string> paths = paths_from_selection(selection);
            if (page->drop_pending) {
                page->drop_pending = false;
                page->enter_pending = false;
                page->drag_inside = false;
                ++page->drag_generation;
                page->shell->emit_to(page, "shell:drag-drop", Json{{"paths", paths}});
                gtk_drag_finish(drag, TRUE, FALSE, time);
            } else if (page->enter_pending) {
                page->enter_pending = false;
                page->shell->emit_to(page, "shell:drag-enter", paths.empty() ? Json::object() : Json{{"paths", paths}});
            }
        }),
        window);
}

} // namespace

int run_application(const AppHandle& app, const Dispatcher& table, const Options& options)
{
    GtkShell shell(app, table, options);
    return shell.run();
}

} // namespace zenfold::shell::gtk
