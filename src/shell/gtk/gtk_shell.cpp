#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/instance_lock.hpp"
#include "lib/log.hpp"
#include "shell/gtk/gtk_shell_detail.hpp"

namespace zenfold::shell::gtk {
namespace detail {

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

bool is_own_page(const char* uri)
{
    return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// ---------------------------------------------------------------------------------------------------------------
// Lifecycle

int GtkShell::run()
{
    loop_thread_ = std::this_thread::get_id();
    // One instance per user. On the session bus GApplication sees a running instance: this start asks it to come
    // to the front and ends. Where there is no session bus (GApplication then runs on its own), and against a
    // `zenfold-cli serve`, the lock file in the application data folder decides.
    gapp_ = gtk_application_new(kAppIdentifier, G_APPLICATION_DEFAULT_FLAGS);
    g_set_application_name(kProductName);
    g_signal_connect(gapp_, "activate", G_CALLBACK(on_activate), this);
    GError* register_error = nullptr;
    if (!g_application_register(G_APPLICATION(gapp_), nullptr, &register_error)) {
        std::cerr << "zenfold: cannot register the application: " << register_error->message << std::endl;
        g_error_free(register_error);
    } else if (g_application_get_is_remote(G_APPLICATION(gapp_))) {
        g_application_activate(G_APPLICATION(gapp_));
        std::cerr << kAlreadyRunning << "; its window was brought to the front" << std::endl;
        g_object_unref(gapp_);
        gapp_ = nullptr;
        return 0;
    }
    instance_lock_ = InstanceLock::acquire(app_);
    if (instance_lock_.outcome() == InstanceLock::Outcome::AlreadyRunning) {
        std::cerr << kAlreadyRunning << std::endl;
        g_object_unref(gapp_);
        gapp_ = nullptr;
        return 1;
    }
    if (instance_lock_.outcome() == InstanceLock::Outcome::Unavailable) {
        std::cerr << "zenfold: cannot take the instance lock, going on without it: " << instance_lock_.error()
                  << std::endl;
    }

    app_.set_exit_handler([this](int status) {
        if (std::this_thread::get_id() == loop_thread_) {
            on_exit_handler(status);
        } else {
            post_to_loop([this, status] { on_exit_handler(status); });
        }
    });
    app_.listen([this](const std::string& name, const nlohmann::ordered_json& payload) {
        std::string script = event_script(name, payload);
        // A batch worth a notification (the back end decides, from its size and the user's setting).
        std::string notice;
        if (name == "batch-done" && payload.is_object() && payload.value("notify", false)) {
            notice = payload.value("text", std::string());
        }
        post_to_loop([this, script = std::move(script), notice = std::move(notice)] {
            broadcast(script);
            if (!notice.empty()) {
                notify_batch_done(notice);
            }
        });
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
    run_exit_handling();
    return loop_status != 0 ? loop_status : exit_status_;
}

void GtkShell::on_activate(GtkApplication*, gpointer data)
{
    auto* self = static_cast<GtkShell*>(data);
    if (self->context_ != nullptr) {
        // Activated again: another start of the application asked for this instance's window.
        if (PageWindow* main = self->find(main_window_spec().label)) {
            gtk_window_present(GTK_WINDOW(main->window));
        }
        return;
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
    if (auto setup = self->options_.setup ? self->options_.setup(self->app_) : Result<void>{}; !setup) {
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
    run_exit_handling();
}

void GtkShell::run_exit_handling()
{
    if (options_.exit_handling) {
        options_.exit_handling(app_);
    } else {
        app_.request_exit(0);
    }
}

// The exit handling ends by asking to exit; that request is delivered as one more exit-requested event (so the
// handling runs again, harmlessly), and the next request ends the loop.
void GtkShell::on_exit_handler(int status)
{
    exit_status_ = status;
    if (!exit_seen_) {
        exit_seen_ = true;
        run_exit_handling();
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
        {"show-main-window",
         [](GSimpleAction*, GVariant*, gpointer self) { static_cast<GtkShell*>(self)->present_main_window(); }},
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

} // namespace detail

int run_application(const AppHandle& app, const Dispatcher& table, const Options& options)
{
    detail::GtkShell shell(app, table, options);
    return shell.run();
}

} // namespace zenfold::shell::gtk
