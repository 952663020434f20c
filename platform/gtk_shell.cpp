/*
 * Runs the app's window: a GTK window around a WebKit view whose page comes from data compiled
 * into the program, served under the velto scheme. create() builds the window and its signal
 * hooks, and run() loads the page and keeps the main loop going until the window is destroyed. The
 * setters write plain fields that run() and the callbacks read, so they belong between the two. A
 * page command goes from on_page_message to an executor thread and its handler, and the answer
 * returns to the main thread through Core::post. Queued jobs share ownership of Core, so it can
 * outlive the shell.
 */
#include "platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "common/build_settings.h"
#include "common/files.h"
#include "common/version.h"
#include "platform/desktop_notifier.h"
#include "platform/page_bridge_script.h"
#include "platform/status_icon.h"
#include "ui/page_assets.h"

namespace velto::platform {

// Sent with each page file by serve_page. Scripts load only from the page's own files and inline
// ones do not run, while inline styles and data: images are allowed.
const char* const kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'; frame-ancestors 'none'";

namespace {

constexpr const char* kScheme = "velto";
// Has to begin with kScheme; on_decide_policy lets the view navigate only to addresses that start
// with it.
constexpr const char* kPageRoot = "velto://app/";
// The same name stands in the signal detail "script-message-with-reply-received::velto" in
// create(). The two must stay equal, or page messages reach no callback.
constexpr const char* kBridgeName = "velto";

std::filesystem::path read_self_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

const std::filesystem::path& self_exe() {
    // Read once and kept: after the file has been replaced on disk, Linux reports the old path
    // with " (deleted)" added. An empty path means the link could not be read.
    static const std::filesystem::path path = read_self_exe();
    return path;
}

// Gives back one GObject reference at the end of a scope, so a GPtr may only be given a reference
// it owns.
template <class T>
struct GObjectUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

}  // namespace

std::filesystem::path executable_path() { return self_exe(); }

bool automation_requested(int argc, char** argv) {
#ifdef VELTO_AUTOMATION
    // Starts at 1, since argv[0] is the program. In a build without VELTO_AUTOMATION the flag has
    // no effect.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) return true;
#else
    (void)argc;
    (void)argv;
#endif
    return false;
}

// Compares without regard to case, so a scheme in capitals passes too. Other schemes, such as
// file: or javascript:, are refused.
bool is_openable_link(const std::string& uri) {
    auto starts = [&](const char* prefix) {
        return g_ascii_strncasecmp(uri.c_str(), prefix, std::strlen(prefix)) == 0;
    };
    return starts("https://") || starts("http://") || starts("mailto:");
}

// Everything the GTK side owns. Only the main thread touches the widgets; worker threads reach it
// through post(), which holds a reference so a late reply never finds it gone.
struct GtkShell::Core : std::enable_shared_from_this<GtkShell::Core> {
    ShellOptions options;
    // Not owned. It must outlive the shell, whose destructor still calls it.
    SystemDesktop* desktop = nullptr;
    // Where page commands, mode switches and background tasks run (the runtime's).
    Executor* executor = nullptr;
    CommandHandler handler;
    // Null once the window is destroyed, and view with it, so jobs that run later test them before
    // use.
    GtkWidget* window = nullptr;
    // Belongs to the window it is put in and goes with it.
    WebKitWebView* view = nullptr;
    // The context and the content manager are each held by a reference that the shell's destructor
    // gives back.
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool alive = true;  // main thread only: false once the loop has ended
    // Atomic because restart() sets it on the caller's own thread and not through post().
    std::atomic<bool> restart{false};
    // While the agent is on, closing the window only hides it (main thread only).
    bool agent_on = false;
    // Set at the first hide, so first_hide runs at most once in a run.
    bool told_hidden = false;
    // The last mode told, kept so that a status icon made later starts with the right one.
    std::string mode = "off";
    std::function<void(const std::string&)> switch_mode;
    std::function<void(bool)> first_hide;
    std::unique_ptr<StatusIcon> status_icon;
    std::unique_ptr<DesktopNotifier> notifier;
    // The open folder chooser and the worker waiting for it (main thread only).
    GtkFileChooserNative* chooser = nullptr;
    // Set and emptied together with chooser.
    std::shared_ptr<std::promise<std::optional<std::filesystem::path>>> chooser_answer;

    // Hands the worker its folder (or nothing) and lets the chooser go: at once when the window
    // goes, after its own "response" signal has returned when the user answered.
    void settle_chooser(std::optional<std::filesystem::path> chosen, bool answered) {
        if (!chooser) return;
        // Both fields are emptied before the promise is answered, so a second call finds no
        // chooser and returns. A promise can be answered only once; a second set_value would
        // throw.
        GtkFileChooserNative* done = std::exchange(chooser, nullptr);
        std::exchange(chooser_answer, nullptr)->set_value(std::move(chosen));
        if (answered) {
            g_idle_add(
                [](gpointer p) -> gboolean {
                    g_object_unref(p);
                    return G_SOURCE_REMOVE;
                },
                done);
            return;
        }
        // Nobody answered, so the dialog may still be on the screen and is taken down before its
        // reference is dropped.
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(done));
        g_object_unref(done);
    }

    // Runs `fn` on the GTK main thread, in the order posted.
    void post(std::function<void(Core&)> fn) {
        struct Job {
            std::shared_ptr<Core> core;
            std::function<void(Core&)> fn;
        };
        // Freed by the destroy callback given to g_idle_add_full, whether the function ran or was
        // passed over.
        auto* job = new Job{shared_from_this(), std::move(fn)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                // Tested when the job gets its turn, not when it is posted: a job reached after
                // the loop has ended is dropped, and what it captured is freed with it.
                if (j->core->alive) j->fn(*j->core);
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<Job*>(data); });
    }

    void show_window() {
        if (!window) return;
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
    }

    void deliver_event(const std::string& name, const Json& payload) {
        if (!view) return;
        // Name and payload are written as JSON, so quotes and line breaks in them stay inside
        // their literals. Until the page has defined __veltoDeliver, the && makes this do nothing
        // and the event is lost.
        const std::string script = "window.__veltoDeliver&&window.__veltoDeliver(" + dump_compact(Json(name)) + "," +
                                   dump_compact(payload) + ")";
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
};

namespace {

using Core = GtkShell::Core;

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const page::PageAsset* asset = page::find_page_asset(path ? path : "");
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The compressed bytes live in the program; they are inflated as WebKit reads them.
    GPtr<GInputStream> raw(
        g_memory_input_stream_new_from_data(asset->gzip, static_cast<gssize>(asset->gzip_size), nullptr));
    // The stream made below holds its own references to the raw bytes and the inflater. Ours can
    // therefore end with this function although WebKit reads later.
    GPtr<GZlibDecompressor> inflater(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
    GPtr<GInputStream> stream(g_converter_input_stream_new(raw.get(), G_CONVERTER(inflater.get())));
    // The length given is that of the inflated file, which is what the stream yields, not
    // gzip_size.
    GPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->size)));
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kPageContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The bytes of a page asset, inflated; nothing when there is no such asset.
std::optional<std::string> asset_bytes(const std::string& path) {
    const page::PageAsset* asset = page::find_page_asset(path);
    if (!asset) return std::nullopt;
    GPtr<GInputStream> raw(
        g_memory_input_stream_new_from_data(asset->gzip, static_cast<gssize>(asset->gzip_size), nullptr));
    GPtr<GZlibDecompressor> inflater(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
    GPtr<GInputStream> stream(g_converter_input_stream_new(raw.get(), G_CONVERTER(inflater.get())));
    std::string out(asset->size, '\0');
    gsize read = 0;
    // The buffer has the inflated length, so a shorter read counts as a failure and no cut-off
    // file is returned.
    if (!g_input_stream_read_all(stream.get(), out.data(), out.size(), &read, nullptr, nullptr) || read != out.size())
        return std::nullopt;
    return out;
}

// The status icon: the installed icon when the theme has it, else the icon compiled in with the
// page, put in the user's private runtime folder and named by its path.
std::string status_icon_image(const std::string& app_id) {
    if (!app_id.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), app_id.c_str())) return app_id;
    // A missing runtime folder, a missing asset or a failed write each fall back to the plain icon
    // name "velto".
    const char* runtime = g_get_user_runtime_dir();
    auto png = asset_bytes("icons/velto-64.png");
    if (!runtime || !*runtime || !png) return "velto";
    const std::filesystem::path dir = std::filesystem::path(runtime) / "velto-icons";
    // Written on each call, so the file matches the icon compiled into the running program.
    if (!make_private_dir(dir) || !write_file_atomic(dir / "velto.png", *png, FileMode::OwnerOnly)) return "velto";
    return (dir / "velto.png").string();
}

// Closing the window while the agent is on only hides it: the agent keeps working, and starting
// VELTO again or the status icon brings the window back.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // FALSE lets GTK go on to destroy the window, which ends the loop through on_destroy; the TRUE
    // at the end stops that.
    if (!core->agent_on) return FALSE;
    gtk_widget_hide(widget);
    if (!core->told_hidden) {
        core->told_hidden = true;
        // The hook learns whether a status icon is there to bring the window back.
        if (core->first_hide) core->first_hide(core->status_icon && core->status_icon->shown());
    }
    return TRUE;
}

void start_status_icon(Core& core) {
    // No switcher, no icon: set_mode_switcher() has to be called before run(), which calls this
    // once.
    if (!core.switch_mode) return;
    // The menu holds Core weakly. Core owns the icon, and a strong reference from the icon's menu
    // would keep both alive for good.
    std::weak_ptr<Core> weak = core.shared_from_this();
    StatusIconMenu menu;
    menu.show = [weak] {
        if (auto c = weak.lock()) c->show_window();
    };
    // The switch runs on an executor thread, so a slow one does not freeze the window. The
    // function is copied into the menu, so replacing core.switch_mode later does not change it.
    menu.switch_to = [switch_mode = core.switch_mode, executor = core.executor](const std::string& mode) {
        // Refused only while the app ends or is swamped: the click is then lost, as a late one is.
        (void)executor->submit([switch_mode, mode](const CancelToken&) {
            try {
                switch_mode(mode);
            } catch (...) {
                // What went wrong is the switcher's to say.
            }
        });
    };
    menu.quit = [weak] {
        // Destroying the window does not pass through on_delete, so this quits even while the
        // agent is on.
        if (auto c = weak.lock(); c && c->window) gtk_widget_destroy(c->window);
    };
    core.status_icon = StatusIcon::create(core.options.app_id.empty() ? "velto" : core.options.app_id,
                                          status_icon_image(core.options.app_id), std::move(menu));
    if (core.status_icon) core.status_icon->show_mode(core.mode);
}

// The window's icon from the PNG sizes compiled in with the page; the installed icon's name when
// there are none.
void set_window_icon(GtkWindow* window) {
    GList* icons = nullptr;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const page::PageAsset* asset = page::find_page_asset("icons/velto-" + std::to_string(size) + ".png");
        // A size that is not compiled in is left out; GTK picks the nearest of those it gets.
        if (!asset) continue;
        GPtr<GInputStream> raw(
            g_memory_input_stream_new_from_data(asset->gzip, static_cast<gssize>(asset->gzip_size), nullptr));
        GPtr<GZlibDecompressor> inflater(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
        GPtr<GInputStream> stream(g_converter_input_stream_new(raw.get(), G_CONVERTER(inflater.get())));
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr))
            icons = g_list_append(icons, icon);
    }
    if (!icons) {
        gtk_window_set_icon_name(window, "velto");
        return;
    }
    gtk_window_set_icon_list(window, icons);
    // GTK keeps its own references to the icons, so the list and ours are given back here.
    g_list_free_full(icons, g_object_unref);
}

// One page command: parsed here, run on a worker thread, answered on the main thread exactly once.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* core = static_cast<Core*>(data);
    std::string name;
    // Stays an empty object when the page sends no "args". What the page does send is passed on
    // without a check of its type, so the handler has to check it.
    Json args = Json::object();
    bool well_formed = false;
    if (jsc_value_is_object(message)) {
        // The message is turned into text and parsed again, so the worker gets plain data and no
        // JavaScript value leaves the main thread.
        char* text = jsc_value_to_json(message, 0);
        if (text) {
            if (auto parsed = parse_json(text); parsed && parsed->is_object()) {
                const Json& msg = *parsed;
                if (msg.contains("name") && msg["name"].is_string()) {
                    name = msg["name"].get<std::string>();
                    if (msg.contains("args")) args = msg["args"];
                    well_formed = true;
                }
            }
            g_free(text);
        }
    }
    if (!well_formed) {
        webkit_script_message_reply_return_error_message(reply, "a page command needs a name");
        // TRUE tells WebKit that the reply is handled here, whether at once or later.
        return TRUE;
    }
    // The pending reply keeps its page context; both are released on the main thread after it is
    // settled, or with the job if the loop has already ended.
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
        ~Pending() {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        }
    };
    // Takes references of its own, because the answer is given after this callback has returned.
    std::shared_ptr<Pending> pending(
        new Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
    std::shared_ptr<Core> keep = core->shared_from_this();
    CommandHandler handler = core->handler;
    const bool queued = core->executor->submit([keep, handler, pending, name = std::move(name),
                                                args = std::move(args)](const CancelToken&) mutable {
        // The answer when no handler is set. An exception replaces it with a failure, so the page
        // still hears back and nothing thrown reaches the executor.
        Result<std::string> result = fail("command " + name + " not found");
        try {
            if (handler) result = handler(name, args);
        } catch (const std::exception& e) {
            result = fail("command " + name + " failed: " + e.what());
        } catch (...) {
            result = fail("command " + name + " failed");
        }
        // Moved and not copied: a copy left in the worker's function could be the last one, and
        // would then release WebKit's objects off the main thread.
        keep->post([pending = std::move(pending), result = std::move(result)](Core&) {
            if (!result.ok()) {
                webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
                return;
            }
            // The handler's string has to be JSON text; it becomes a value in the page context
            // that pending has kept.
            JSCValue* value = jsc_value_new_from_json(pending->js, result.value().c_str());
            if (!value) {
                webkit_script_message_reply_return_error_message(pending->reply, "the command's answer is not JSON");
                return;
            }
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        });
    });
    // Still on the main thread: the refused command is answered here, once.
    if (!queued) webkit_script_message_reply_return_error_message(reply, "VELTO is busy \u2014 try again");
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* core = static_cast<Core*>(data);
    // A response decision carries no navigation action, so it has to be settled before the cast
    // below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    // A request for a new window does not match here, even for the app's own pages, and is ignored
    // further down.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(kPageRoot, 0) == 0) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Anything leaving the app: a link the user clicked opens in the default browser, if its
    // scheme is a safe one; nothing else goes anywhere.
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
    // The empty duration is a wait of zero, so the main thread does not block on the browser's
    // start.
    if (clicked && is_openable_link(uri)) (void)core->desktop->open_url(uri, {});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Null refuses the new view, so a window.open in the page opens nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::optional<std::filesystem::path> chosen;
    // Any other response, cancelling or closing the dialog included, leaves chosen empty, which
    // the waiting worker reads as no folder.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    static_cast<Core*>(data)->settle_chooser(std::move(chosen), true);
}

// The desktop's folder chooser over the window; one at a time, a second request is answered
// with nothing at once.
void open_folder_chooser(Core& core, std::shared_ptr<std::promise<std::optional<std::filesystem::path>>> answer) {
    if (!core.window || core.chooser) return answer->set_value(std::nullopt);
    core.chooser = gtk_file_chooser_native_new("Choose the workspace folder", GTK_WINDOW(core.window),
                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    core.chooser_answer = std::move(answer);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(core.chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(core.chooser), TRUE);
    // The signal gets a bare pointer to Core. on_destroy and the shell's destructor both settle
    // the chooser first, so it does not outlast Core.
    g_signal_connect(core.chooser, "response", G_CALLBACK(on_chooser_response), &core);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(core.chooser));
}

void on_script_dialog_response(GtkDialog* box, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    // Only OK confirms; Cancel, Escape and closing the box arrive as other responses. The close
    // that follows lets the page's script go on.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    webkit_script_dialog_close(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
}

// The page's alert and confirm as the app's own dialog: titled like the window, with the whole
// text, rather than WebKit's sheet titled with the page's address. Under WebDriver the driver
// answers them, which it can do only with WebKit's own.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    // FALSE leaves the dialog to WebKit: under automation, when the window is gone, and for kinds
    // other than alert and confirm.
    if (webkit_web_view_is_controlled_by_automation(view) || !core->window ||
        (type != WEBKIT_SCRIPT_DIALOG_ALERT && !confirm))
        return FALSE;
    // The page's text is an argument to "%s" and not the format itself, so a percent sign in it is
    // shown as it stands.
    GtkWidget* box = gtk_message_dialog_new(
        GTK_WINDOW(core->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), core->options.title.c_str());
    // A question may undo work: Enter alone does not say yes.
    gtk_dialog_set_default_response(GTK_DIALOG(box), confirm ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
    // The page waits until the dialog is answered; a dialog destroyed with the window answers no.
    g_signal_connect_data(
        box, "response", G_CALLBACK(on_script_dialog_response), webkit_script_dialog_ref(dialog),
        [](gpointer d, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(d)); },
        GConnectFlags(0));
    // No nested loop runs here. The reference taken for the signal keeps the script dialog pending
    // until the answer comes.
    gtk_widget_show(box);
    return TRUE;
}

// TRUE keeps WebKit's menu from opening. Connected only when the developer tools are off, since
// that menu leads to them.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// The driver is given the one view that exists and not a new one.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) { return static_cast<Core*>(data)->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "VELTO");
    // Parts the version text lacks stay 0: "1.2" would be reported as 1.2.0.
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(kAppVersion, "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* core = static_cast<Core*>(data);
    // The worker waiting for a folder gets its answer before the loop ends. The pointers are then
    // emptied, so that nothing reached later touches a destroyed widget.
    core->settle_chooser(std::nullopt, false);
    core->window = nullptr;
    core->view = nullptr;
    gtk_main_quit();
}

}  // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellOptions options, SystemDesktop& desktop, Executor& executor) {
    (void)self_exe();  // note where we were started from before an update can replace the file
    // The desktop matches the window to the installed desktop entry and icon by this name.
    if (!options.app_id.empty()) g_set_prgname(options.app_id.c_str());
    // Reports a missing display as an error, where plain gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    g_set_application_name(options.title.c_str());

    // The signals below get core.get(), a bare pointer. That holds because the shell owns Core and
    // destroys the window before letting go of it.
    auto core = std::make_shared<Core>();
    core->options = options;
    core->desktop = &desktop;
    core->executor = &executor;

    // The page keeps nothing between runs, so WebKit need not write caches or storage to disk.
    core->context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(core->context, kScheme, serve_page, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (options.automation) {
        webkit_web_context_set_automation_allowed(core->context, TRUE);
        g_signal_connect(core->context, "automation-started", G_CALLBACK(on_automation_started), core.get());
    }

    core->content = webkit_user_content_manager_new();
    // Injected at document start, so the bridge exists before the page's own scripts run, and in
    // the top frame only. Under automation the transcript script comes first in the same source
    // and is in place when the bridge runs.
    const std::string bridge_script =
        std::string(options.automation ? kBridgeTranscriptScript : "") + kPageBridgeScript;
    WebKitUserScript* bridge = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(core->content, bridge);
    webkit_user_script_unref(bridge);
    // Connected before the handler is registered, so no message can arrive while nothing listens.
    g_signal_connect(core->content, "script-message-with-reply-received::velto", G_CALLBACK(on_page_message),
                     core.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(core->content, kBridgeName, nullptr))
        return fail("cannot open the page's command bridge");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The context, the content manager and the automation flag can be given only at construction,
    // so they are passed to g_object_new and have to be ready by now.
    core->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context, "user-content-manager", core->content,
                     "settings", settings, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
    g_signal_connect(core->view, "create", G_CALLBACK(on_create), core.get());
    g_signal_connect(core->view, "script-dialog", G_CALLBACK(on_script_dialog), core.get());
    if (!options.developer_tools) g_signal_connect(core->view, "context-menu", G_CALLBACK(on_context_menu), core.get());

    core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(core->window);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_role(window, "main");
    set_window_icon(window);
    gtk_window_set_default_size(window, options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
    g_signal_connect(core->window, "destroy", G_CALLBACK(on_destroy), core.get());
    g_signal_connect(core->window, "delete-event", G_CALLBACK(on_delete), core.get());

    return std::unique_ptr<GtkShell>(new GtkShell(std::move(core)));
}

GtkShell::GtkShell(std::shared_ptr<Core> core) : core_(std::move(core)) {
    // The handler can be called from any thread, so it holds Core weakly and fails once Core is
    // gone.
    std::weak_ptr<Core> weak = core_;
    core_->desktop->set_clipboard_handler([weak](const std::string& text) {
        auto core = weak.lock();
        if (!core) return false;
        // The text is copied: when the wait below gives up, the caller's string may be gone before
        // the job runs.
        auto put = [text](Core& c) {
            if (!c.window) return false;
            GtkClipboard* clipboard = gtk_widget_get_clipboard(c.window, GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            // Asks the desktop's clipboard manager to keep the text after the app has ended.
            gtk_clipboard_store(clipboard);
            return true;
        };
        // On the main thread the work is done directly: posting it and waiting would block the
        // very loop that has to run it.
        if (g_main_context_is_owner(g_main_context_default())) return put(*core);
        // Shared with the job, so a job that runs after the wait has given up still has a promise
        // to set.
        auto done = std::make_shared<std::promise<bool>>();
        auto answer = done->get_future();
        core->post([done, put](Core& c) { done->set_value(put(c)); });
        // The loop may end before it gets to the job; then the clipboard was not set.
        return answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready && answer.get();
    });
}

GtkShell::~GtkShell() {
    // The clipboard handler goes first, so no new copy starts. A waiting worker is answered next,
    // and alive turns false so queued jobs are dropped. Destroying the window comes after that and
    // runs on_destroy, which still needs a whole Core.
    core_->desktop->set_clipboard_handler(nullptr);
    core_->settle_chooser(std::nullopt, false);
    core_->alive = false;
    if (core_->window) gtk_widget_destroy(core_->window);
    if (core_->content) g_object_unref(core_->content);
    if (core_->context) g_object_unref(core_->context);
    core_->content = nullptr;
    core_->context = nullptr;
}

void show_start_failure(const std::string& sentence) {
    // Needs no shell, since it starts GTK itself. Without a display it returns silently; otherwise
    // gtk_dialog_run blocks until the user closes the message.
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", sentence.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "VELTO");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void GtkShell::set_command_handler(CommandHandler handler) { core_->handler = std::move(handler); }

void GtkShell::run() {
    if (!core_->window) return;
    webkit_web_view_load_uri(core_->view, (std::string(kPageRoot) + "index.html").c_str());
    // Made here and not in create(), because the mode switcher is set between the two.
    start_status_icon(*core_);
    gtk_widget_show_all(core_->window);
    gtk_window_present(GTK_WINDOW(core_->window));
    gtk_main();
    // From here on post() drops the jobs it reaches.
    core_->alive = false;
}

// Meant to be asked after run() has returned: the flag tells a restart from a plain quit.
bool GtkShell::restart_requested() const { return core_->restart.load(); }

void GtkShell::run_script(std::string script, std::function<void(Result<std::string>)> done) {
    using Done = std::function<void(Result<std::string>)>;
    // done is called on the main thread, with the script's value as JSON text or with an error. A
    // job dropped after the loop has ended does not call it.
    core_->post([script = std::move(script), done = std::move(done)](Core& c) {
        if (!c.view) return done(fail("the window is closed"));
        webkit_web_view_evaluate_javascript(
            c.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                // Takes over the copy made with new below, so it is freed on each way out.
                std::unique_ptr<Done> done(static_cast<Done*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (!value) {
                    (*done)(fail(error ? error->message : "the script failed"));
                    if (error) g_error_free(error);
                    return;
                }
                // A value without a JSON form, such as undefined, gives no text here and is
                // reported as "null".
                char* json = jsc_value_to_json(value, 0);
                (*done)(std::string(json ? json : "null"));
                g_free(json);
                g_object_unref(value);
            },
            new Done(done));
    });
}

void GtkShell::emit_event(const std::string& name, const Json& payload) {
    // Captured by copy, because the job runs after the caller has gone on. deliver_event does
    // nothing once the view is gone.
    core_->post([name, payload](Core& c) { c.deliver_event(name, payload); });
}

void GtkShell::focus_main_window() {
    core_->post([](Core& c) {
        // Leaves a hidden window hidden, unlike show_main_window().
        if (c.window && gtk_widget_get_visible(c.window)) gtk_window_present(GTK_WINDOW(c.window));
    });
}

void GtkShell::show_main_window() {
    core_->post([](Core& c) { c.show_window(); });
}

void GtkShell::notify(const std::string& title, const std::string& body) {
    core_->post([title, body](Core& c) {
        // Nothing is shown while the user already has the window in front; a hidden window, or one
        // behind others, gets the notification.
        if (c.window && gtk_widget_get_visible(c.window) && gtk_window_is_active(GTK_WINDOW(c.window))) return;
        // Made at the first notification, inside the posted job, because the notifier may be used
        // on the main thread only.
        if (!c.notifier) c.notifier = std::make_unique<DesktopNotifier>(c.options.title, c.options.app_id);
        std::weak_ptr<Core> weak = c.shared_from_this();
        (void)c.notifier->show(title, body, [weak] {
            // The click can come long after this job, so Core is looked up again and has to be
            // still running.
            if (auto core = weak.lock(); core && core->alive) core->show_window();
        });
    });
}

void GtkShell::agent_switched(const std::string& mode) {
    core_->post([mode](Core& c) {
        c.mode = mode;
        // Any mode but "off" counts as on; on_delete reads this to choose between hiding the
        // window and closing it.
        c.agent_on = mode != "off";
        if (c.status_icon) c.status_icon->show_mode(mode);
        // Off with the window hidden and no icon to bring it back: the app would be out of reach.
        const bool icon = c.status_icon && c.status_icon->shown();
        if (!c.agent_on && !icon && c.window && !gtk_widget_get_visible(c.window)) c.show_window();
    });
}

void GtkShell::set_mode_switcher(std::function<void(const std::string& mode)> switch_to) {
    // Written directly and not through post(). run() copies it into the icon's menu, so a later
    // call does not reach the menu.
    core_->switch_mode = std::move(switch_to);
}

void GtkShell::set_first_hide_hook(std::function<void(bool status_icon)> hook) { core_->first_hide = std::move(hook); }

std::optional<std::filesystem::path> GtkShell::resource_dir() {
    // The folder the program was started from, as noted in create(), even if the file has been
    // replaced since.
    const auto& exe = self_exe();
    if (exe.empty()) return std::nullopt;
    return exe.parent_path();
}

// False when the executor did not take the task, which then does not run.
bool GtkShell::run_async(std::function<void()> task) {
    return core_->executor->submit([task = std::move(task)](const CancelToken&) {
        try {
            task();
        } catch (...) {
            // A background task's failure stays inside it.
        }
    });
}

std::optional<std::filesystem::path> GtkShell::choose_folder() {
    // On the main thread, waiting would block the loop that has to show the chooser, so the answer
    // there is nothing.
    if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto chosen = answer->get_future();
    core_->post([answer](Core& c) { open_folder_chooser(c, answer); });
    try {
        return chosen.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the loop ended before the chooser could open
    }
}

void GtkShell::restart() {
    // Set before the window goes, so it can be read as soon as run() returns. The window is
    // destroyed and not closed, because on_delete would only hide it while the agent is on.
    core_->restart = true;
    core_->post([](Core& c) {
        if (c.window) gtk_widget_destroy(c.window);
    });
}

}  // namespace velto::platform
