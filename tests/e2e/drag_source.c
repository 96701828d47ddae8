/* A tiny drag source for the drop test: a window at the given position whose label drags the given files as a
 * text/uri-list, as a file manager would. Usage: zenfold-drag-source X Y FILE... Prints "ready" once shown and
 * exits when the drag has ended. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static char** uris;

static void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info, guint time,
                             gpointer user_data)
{
    (void)widget;
    (void)context;
    (void)info;
    (void)time;
    (void)user_data;
    gtk_selection_data_set_uris(data, uris);
}

static void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer user_data)
{
    (void)widget;
    (void)context;
    (void)user_data;
    printf("ended\n");
    fflush(stdout);
    gtk_main_quit();
}

static gboolean on_mapped(gpointer user_data)
{
    (void)user_data;
    printf("ready\n");
    fflush(stdout);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc < 4) {
        fprintf(stderr, "usage: zenfold-drag-source X Y FILE...\n");
        return 2;
    }
    uris = g_new0(char*, argc - 2);
    for (int i = 3; i < argc; ++i) {
        uris[i - 3] = g_filename_to_uri(argv[i], NULL, NULL);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
    gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(window), box);
    static const GtkTargetEntry targets[] = {{(gchar*)"text/uri-list", 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY | GDK_ACTION_MOVE);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    g_timeout_add(300, on_mapped, NULL);
    gtk_main();
    return 0;
}
