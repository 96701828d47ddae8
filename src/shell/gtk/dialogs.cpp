// Native dialogs and the opener.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_shell_detail.hpp"

namespace zenfold::shell::gtk::detail {

// ---------------------------------------------------------------------------------------------------------------
// Dialogs and opener

void GtkShell::open_dialog(const std::string& parent, const OpenDialogOptions& options, PathsAnswer answer)
{
    // This method returns as soon as the dialog is shown; the answer comes later from the response
    // handler on the main loop.
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.value_or(options.directory ? "Open Folder" : "Open File");
    // The native chooser is a plain object rather than a widget, so the reference obtained here
    // keeps it alive until the response handler drops it.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent_of(parent), action, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple ? TRUE : FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // A C signal handler receives just a pointer, so the callback moves to the heap. The handler
    // takes it back into a unique_ptr, which frees it after the one response.
    auto* pending = new PathsAnswer(std::move(answer));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<PathsAnswer> reply(static_cast<PathsAnswer*>(data));
                         // Stays empty when the user cancels or closes the dialog, which lets the
                         // caller tell that apart from an accepted choice.
                         std::optional<std::vector<std::string>> chosen;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             chosen.emplace();
                             // The list and its strings both belong to the caller: each string is
                             // freed once copied, and g_slist_free then releases just the links.
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                             for (GSList* item = files; item != nullptr; item = item->next) {
                                 chosen->emplace_back(static_cast<char*>(item->data));
                                 g_free(item->data);
                             }
                             g_slist_free(files);
                         }
                         (*reply)(std::move(chosen));
                         // Balances the creation of the chooser and comes last, because the dialog
                         // may be gone afterwards.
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
    // The message is passed through "%s" so that a percent sign in it, as in "100% done", is shown
    // and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_of(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.value_or(kProductName).c_str());
    auto* pending = new std::function<void()>(std::move(done));
    // The response code is ignored: the OK button and closing the window both count as done.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
                         std::unique_ptr<std::function<void()>> reply(static_cast<std::function<void()>*>(data));
                         // The dialog goes before the callback runs, so a callback that opens
                         // another dialog does not find this modal one still in the way.
                         gtk_widget_destroy(GTK_WIDGET(self));
                         (*reply)();
                     }),
                     pending);
    gtk_widget_show(dialog);
}

void GtkShell::question_dialog(const std::string& parent, const std::optional<std::string>& title,
                               const std::string& message, QuestionKind kind, std::function<void(bool)> answer)
{
    // Ask offers Yes and No, while any other kind offers OK and Cancel; the response handler below
    // has to accept the positive button of both sets.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_of(parent), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, kind == QuestionKind::Ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL, "%s",
        message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.value_or(kProductName).c_str());
    auto* pending = new std::function<void(bool)>(std::move(answer));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(bool)>> reply(
                             static_cast<std::function<void(bool)>*>(data));
                         // The response was passed by value, so it can still be read after the
                         // dialog is destroyed. No, Cancel and closing the window all answer
                         // false.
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
        // The assignment copies the text, which is why the GLib string can be freed right after.
        target = file_uri;
        g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        // The message is copied into the text before g_clear_error frees it; the error text names
        // the input as the caller gave it, not the converted URI.
        std::string text = "Failed to open " + uri + ": " + (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return fail(text);
    }
    return {};
}

} // namespace zenfold::shell::gtk::detail
