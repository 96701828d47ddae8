// File drags onto a page window.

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

namespace {

// Keeps just the entries that name local files: a file URI is unescaped into a path, while others,
// such as an https address, give null and are skipped. A selection without a URI list yields an
// empty vector.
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

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// File drags. The page cannot see the paths of dropped files, so the window takes the drag itself and tells its
// page through "shell:drag-enter", "shell:drag-leave" and "shell:drag-drop".

void GtkShell::connect_drag_signals(PageWindow* window)
{
    // The four handlers share the window's drag flags. Each stops its signal's emission, which
    // keeps the web view's own default handler from running and treating the drag as page content.
    GtkWidget* widget = GTK_WIDGET(window->view);
    g_signal_connect(
        widget, "drag-motion",
        G_CALLBACK(+[](GtkWidget* self, GdkDragContext* drag, gint, gint, guint time, gpointer data) -> gboolean {
            auto* page = static_cast<PageWindow*>(data);
            g_signal_stop_emission_by_name(self, "drag-motion");
            // Motion repeats while the pointer moves, so the data is requested on the first one
            // only. The paths arrive later in "drag-data-received", which is where the enter event
            // is sent.
            if (!page->drag_inside) {
                page->drag_inside = true;
                page->enter_pending = true;
                ++page->drag_generation;
                gtk_drag_get_data(self, drag, gdk_atom_intern_static_string("text/uri-list"), time);
            }
            // GTK expects a status for each motion, and returning TRUE marks the position as one
            // that accepts a drop.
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
                         // The label is captured rather than the window pointer, because the
                         // window may have been closed by the time the posted work runs.
                         const std::string label = page->label;
                         post_to_loop([shell, label, generation] {
                             PageWindow* current = shell->find(label);
                             // Say the drag entered as generation 1. If the pointer simply left,
                             // the number is still 1 and both flags are false, so the leave is
                             // reported. A drop has either set drop_pending or, once its data
                             // came, moved the number to 2; a new entry also makes it 2. In those
                             // cases nothing is sent.
                             if (current != nullptr && current->drag_generation == generation &&
                                 !current->drop_pending && !current->drag_inside) {
                                 // Data requested on entry that arrives after this point matches
                                 // neither branch of the data handler, so no enter event follows
                                 // the leave.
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
            // Set before the data is requested, since this flag is how the data handler tells a
            // drop from an entry.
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
                // Voids a leave check that is still queued, which could no longer recognise the
                // drop by drop_pending, just cleared above.
                ++page->drag_generation;
                page->shell->emit_to(page, "shell:drag-drop", Json{{"paths", paths}});
                // Reports success to the drag source without asking it to delete anything, so the
                // dragged files stay where they are.
                gtk_drag_finish(drag, TRUE, FALSE, time);
            } else if (page->enter_pending) {
                page->enter_pending = false;
                // With no local files the payload is {} without a "paths" key, whereas the drop
                // event above carries the key even when its list is empty.
                page->shell->emit_to(page, "shell:drag-enter", paths.empty() ? Json::object() : Json{{"paths", paths}});
            }
        }),
        window);
}

} // namespace zenfold::shell::gtk::detail
