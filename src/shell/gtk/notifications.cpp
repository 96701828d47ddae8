#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "lib/log.hpp"
#include "shell/gtk/gtk_shell_detail.hpp"

namespace zenfold::shell::gtk::detail {
namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr int kCallTimeoutMs = 5000;

struct PendingNotice
{
    GtkShell* shell;
    std::string text;
    GDBusConnection* bus;
};

void start_service(PendingNotice* pending);

} // namespace

// The desktop's notification service shows it, so its do-not-disturb setting applies. Only while no window of the
// application has the focus: the user who is looking at the window sees the list empty by itself.
void GtkShell::notify_batch_done(const std::string& text)
{
    for (const auto& [label, window] : windows_) {
        if (gtk_window_is_active(GTK_WINDOW(window->window))) {
            log::line("Not notified that a batch was filed: a window has the focus");
            return;
        }
    }
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_));
    if (bus == nullptr) {
        log::line("No session bus: the notification that a batch was filed is not shown");
        return;
    }
    // A running service is used; one that is not running is asked to start (it may be activated on demand); and a
    // desktop without one costs a log line rather than GLib's warning.
    auto* pending = new PendingNotice{this, text, bus};
    g_dbus_connection_call(
        bus, kBusName, kBusPath, kBusName, "NameHasOwner", g_variant_new("(s)", kNotificationsName),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pending = static_cast<PendingNotice*>(data);
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            gboolean running = FALSE;
            if (reply != nullptr) {
                g_variant_get(reply, "(b)", &running);
                g_variant_unref(reply);
            }
            if (running) {
                pending->shell->send_notification(pending->text);
                delete pending;
                return;
            }
            start_service(pending);
        },
        pending);
}

namespace {

void start_service(PendingNotice* pending)
{
    g_dbus_connection_call(
        pending->bus, kBusName, kBusPath, kBusName, "StartServiceByName", g_variant_new("(su)", kNotificationsName, 0U),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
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
        pending);
}

} // namespace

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
