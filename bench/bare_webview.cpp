// The baseline of the start-up benchmark: a bare WebKitGTK window of the same size showing a static page. Writes
// "loaded" on standard output when the page has finished loading, then runs until it is ended.
#include <iostream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = "<!doctype html><html><head><meta charset=utf-8><title>bare</title>"
                              "<style>body{font:14px sans-serif;margin:2rem}</style></head>"
                              "<body><h1>Welcome</h1><p>A static page.</p></body></html>";

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::cout << "loaded" << std::endl;
                         }
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
