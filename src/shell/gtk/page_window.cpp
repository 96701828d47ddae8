// The page windows: creating and closing them, their sizes, the app:// scheme, the bridge, events and navigation.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/log.hpp"
#include "shell/gtk/gtk_shell_detail.hpp"

namespace zenfold::shell::gtk::detail {

// ---------------------------------------------------------------------------------------------------------------
// Windows

PageWindow* GtkShell::find(const std::string& label)
{
    // The map keeps ownership and the caller only borrows the pointer, which dies when
    // window_destroyed erases the entry. Work put off to a later turn of the loop should therefore
    // carry the label and look the window up again, as the size-allocate handler does.
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkShell::parent_of(const std::string& label)
{
    // A label that is not open gives null, which GTK dialogs take as having no parent.
    PageWindow* window = find(label);
    return window == nullptr ? nullptr : GTK_WINDOW(window->window);
}

Result<void> GtkShell::create_window(const WindowSpec& spec)
{
    // Checked before any GTK or WebKit object is made, so a refused label leaves nothing to undo.
    if (windows_.contains(spec.label)) {
        return fail("a window with the label `" + spec.label + "` already exists");
    }
    // The signal handlers below get the raw pointer as their data. Moving the unique_ptr into the
    // map later does not move the object itself, so that pointer stays good until window_destroyed
    // erases the entry.
    auto owned = std::make_unique<PageWindow>();
    PageWindow* window = owned.get();
    window->shell = this;
    window->label = spec.label;
    window->url = page_url(spec.page);
    window->requested = Size{spec.width, spec.height};

    // This reference belongs to the PageWindow and is released in window_destroyed; the view takes
    // one of its own.
    window->content = webkit_user_content_manager_new();
    // The bridge exists only in pages of the application's own origin.
    const char* allow[] = {"app://zenfold/*", nullptr};
    // Injected into the top frame only, and before the page's own scripts run, so they find the
    // bridge in place from their first line.
    WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
    // The name must match the detail after `::` in the signal below, or no message would reach the
    // handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(window->content, "zenfold", nullptr);
    g_signal_connect(window->content, "script-message-with-reply-received::zenfold",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         auto* page = static_cast<PageWindow*>(data);
                         page->shell->handle_message(page, value, reply);
                         // TRUE tells WebKit that the reply is taken care of, even if the answer
                         // comes later; handle_message holds a reference to it until then.
                         return TRUE;
                     }),
                     window);

    // These properties can be set only while the view is being constructed, hence g_object_new
    // rather than setters afterwards.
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
                             // From here on deliver queues events, since a script evaluated now
                             // could run before the new page is able to listen.
                             page->page_ready = false;
                         } else if (event == WEBKIT_LOAD_FINISHED) {
                             // Set before the queue is drained; otherwise deliver would put each
                             // script straight back into it. WebKit sends this event after a
                             // failed load too.
                             page->page_ready = true;
                             // Taken out of the window first, so the loop never walks a vector
                             // that deliver might append to; the scripts go out in the order they
                             // arrived.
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
                         // An end asked for through the API is deliberate and must not bring the
                         // page back.
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                             return;
                         }
                         log::error_line(
                             "The page of window " + page->label + " ended unexpectedly (" +
                             (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed") +
                             "); reloading it");
                         // Cleared at once rather than at the coming load event, so events sent in
                         // between wait for the new page instead of going to the dead one. The
                         // reload uses the window's first address, not wherever the page had got
                         // to.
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
                             // The posted work captures the label and not the window: the window
                             // may be destroyed before the loop gets to it, and find then gives
                             // null and nothing is resized.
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
    // Only a first guess, as it leaves no room for the menu bar; apply_requested_size corrects it
    // after the first layout.
    gtk_window_set_default_size(GTK_WINDOW(window->window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window->window), spec.resizable ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

    struct WinAction
    {
        const char* name;
        void (*run)(PageWindow*);
    };
    // Static so that the capture-less callback below can reach the table. GTK exposes actions
    // added to an application window under the `win.` prefix, so a menu item names the first one
    // `win.close`.
    static const WinAction win_actions[] = {
        {"close", [](PageWindow* w) { gtk_window_close(GTK_WINDOW(w->window)); }},
        {"minimize", [](PageWindow* w) { gtk_window_iconify(GTK_WINDOW(w->window)); }},
        {"fullscreen",
         [](PageWindow* w) {
             // Null until the window is realized, which counts as not fullscreen. The state is
             // read from GDK rather than remembered here, so it holds even when the window manager
             // made the change.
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
        // The only data passed is the window, so the handler finds its function again by the
        // action's name. The comparison with a string_view compares the text, not the pointers.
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
        // The window's action map holds its own reference, so the one from creation can go.
        g_object_unref(simple);
    }

    g_signal_connect(window->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* page = static_cast<PageWindow*>(data);
                         page->shell->window_destroyed(page);
                     }),
                     window);

    // The handlers are connected and the window is registered before the load starts, so no load
    // event is missed and an event broadcast meanwhile is queued for this page.
    windows_.emplace(spec.label, std::move(owned));
    app_.add_window(spec.label);
    webkit_web_view_load_uri(window->view, window->url.c_str());
    gtk_widget_show_all(window->window);
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
}

void GtkShell::window_destroyed(PageWindow* window)
{
    // A copy, because erasing the entry destroys the label inside the window while it is still
    // needed as the key.
    const std::string label = window->label;
    g_object_unref(window->content);
    app_.remove_window(label);
    windows_.erase(label); // `window` is gone from here on
    // Closing the last window asks for an exit, but not once exit_seen_ is set, so windows that go
    // away during an exit do not ask again.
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
    // GTK reports a width of 1 for a widget that has not been laid out, so until then the answer
    // is the size the window is going to get. Afterwards it is the view's own size, without the
    // menu bar.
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
    // Stored before it is applied: if the view is not realized yet, the first layout reads it from
    // here.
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
        // What the window has beyond the view is the menu bar's share. With a window 640 high and
        // a view of 610, extra is 30, and a request for 800 by 600 resizes the window to 800 by
        // 630.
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
    // The user may close the window before the posted work runs; the extra reference keeps the
    // pointer valid until then.
    g_object_ref(widget);
    post_to_loop([widget] {
        gtk_window_close(GTK_WINDOW(widget));
        g_object_unref(widget);
    });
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
    // WebKit reads the body after this function has returned, so it lives on the heap. The GBytes
    // points into the string without copying it and deletes it when the last reference is dropped.
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only the local references end here; the request keeps the response, and through it the
    // stream and the bytes, for as long as it reads them.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShell::handle_message(PageWindow* window, JSCValue* value, WebKitScriptMessageReply* reply)
{
    // The allow list limits where the bridge script is injected, but the message handler belongs
    // to the whole content manager, so the page's address is checked again on every call.
    if (!is_own_page(webkit_web_view_get_uri(window->view)) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "calls are accepted only from the application's pages");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    const std::string request = text;
    g_free(text);

    // The answer may come long after the signal handler has returned. The reply and the script
    // context are both kept alive until `send` releases them.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    // Shared by all copies of the callback, so the first answer wins. A second one would use a
    // reply and a context that have already been released. No lock is needed, as `send` runs only
    // on the loop thread.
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
        // Script values and replies are touched on the loop thread only: an answer given there
        // goes out at once, one from another thread is posted.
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
    // Runs in the page's default script world with no completion callback, so an error thrown by
    // the script is not reported here.
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::broadcast(const std::string& script)
{
    // Windows that are still loading are included; deliver queues the script for them.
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

    // The application's pages may load in place but not in a new window: such a request falls
    // through and is ignored below without a log line.
    if (!new_window && is_own_page(uri)) {
        webkit_policy_decision_use(decision);
        return true;
    }
    // Everything else stays out of the window. A primary-button click on a link to a web, mail or telephone
    // address that asks for a new window (target, Ctrl or Shift) opens it in the default application.
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // A plain click on a web link is refused and logged, while the same link with Ctrl held, or
    // with a target that opens a new window, goes to the default application.
    const bool asks_new_window = new_window || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    // The button is 0 when no mouse started the navigation, so a script or the keyboard cannot
    // open an outside application this way.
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
    // Reached whether the address was opened outside or refused; returning true keeps WebKit from
    // applying its own default afterwards.
    webkit_policy_decision_ignore(decision);
    return true;
}

} // namespace zenfold::shell::gtk::detail
