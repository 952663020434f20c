// The floor for the window benchmark: a bare WebKitGTK window of the same size showing a static
// page, nothing else. Prints "dom-ready <epoch ms>" when its page has been parsed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// The page notes its own parse time as timeOrigin + now(), which is milliseconds since the epoch,
// and keeps it in a global. The figure therefore stays right however late it is read.
const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>bare</title>"
    "<script>document.addEventListener('DOMContentLoaded',"
    "()=>{window.__dcl=performance.timeOrigin+performance.now()})</script></head>"
    "<body style='font-family:system-ui'><h1>Bare window</h1><p>A static page.</p></body></html>";

// Receives the script's result. A null value means the evaluation failed, and then only standard
// error gets a line.
void on_dom_time(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::fprintf(stderr, "bare window: %s\n", error ? error->message : "no value");
        return;
    }
    std::printf("dom-ready %.0f\n", jsc_value_to_double(value));
    std::fflush(stdout);
    // The finish call hands over ownership of the value, so it is released here.
    g_object_unref(value);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // The signal fires at several stages of a load. By the finished one DOMContentLoaded has
    // passed, so window.__dcl is set.
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* script = "window.__dcl";
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, on_dom_time, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 540);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Printing the time does not end the program; closing the window does, by ending gtk_main.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
