#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "lib/log.hpp"
#include "shell/gtk/gtk_shell_detail.hpp"

namespace zenfold::shell::gtk::detail {
namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

struct PendingNotice
{
    GtkShell* shell;
    std::string text;
};

} // namespace

// The desktop's notification service shows it, so its do-not-disturb setting applies. Only while no window of the
// application has the focus: the user who is looking at the window sees the list empty by itself.
void GtkShell::notify_batch_done(const std::string& text)
{
    for (const auto& [label, window] : windows_) {
        if (gtk_window_is_active(GTK_WINDOW(window->window))) {
            return;
        }
    }
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_));
    if (bus == nullptr) {
        log::line("No session bus: the notification that a batch was filed is not shown");
        return;
    }
    // The service is asked to start first (it may be activated on demand), so that a desktop without one costs a
    // log line rather than GLib's warning.
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", kNotificationsName, 0U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<PendingNotice*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply == nullptr) {
                log::line(std::string("No notification service: the notification that a batch was filed is not "
                                      "shown (") +
                          error->message + ")");
                g_error_free(error);
            } else {
                g_variant_unref(reply);
                pending->shell->send_notification(pending->text);
            }
            delete pending;
        },
        new PendingNotice{this, text});
}

void GtkShell::send_notification(const std::string& text)
{
    if (gapp_ == nullptr) {
        return;
    }
    GNotification* notification = g_notification_new("Zenfold");
    g_notification_set_body(notification, text.c_str());
    // Clicking it brings the main window to the front.
    g_notification_set_default_action(notification, "app.show-main-window");
    g_application_send_notification(G_APPLICATION(gapp_), "batch-done", notification);
    g_object_unref(notification);
    log::line("Notified: " + text);
}

void GtkShell::present_main_window()
{
    if (PageWindow* main = find(main_window_spec().label)) {
        gtk_window_present(GTK_WINDOW(main->window));
    }
}

} // namespace zenfold::shell::gtk::detail
