#include "platform/desktop_notifier.h"

#include <libnotify/notify.h>

namespace velto::platform {
namespace {

using Click = std::function<void()>;

void on_action(NotifyNotification*, char*, gpointer data) {
    auto* click = static_cast<Click*>(data);
    if (*click) (*click)();
}

// The service holds the notification until it is closed; so does this side, for its click.
void on_closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

// 1 when the service reads markup in the body, 0 when it does not, -1 when it cannot tell.
int reads_body_markup() {
    GList* caps = notify_get_server_caps();
    if (!caps) return -1;
    int found = 0;
    for (GList* l = caps; l; l = l->next)
        if (g_strcmp0(static_cast<const char*>(l->data), "body-markup") == 0) found = 1;
    g_list_free_full(caps, g_free);
    return found;
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name, std::string app_id)
    : app_name_(std::move(app_name)), app_id_(std::move(app_id)) {}

DesktopNotifier::~DesktopNotifier() {
    if (started_) notify_uninit();
}

bool DesktopNotifier::show(const std::string& title, const std::string& body, std::function<void()> on_click) {
    if (!started_) started_ = notify_init(app_name_.c_str());
    if (!started_) return false;
    if (body_markup_ < 0) body_markup_ = reads_body_markup();
    // The body may hold the agent's words: never markup of theirs (escaped also when unsure).
    gchar* text = body_markup_ != 0 ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
    const char* icon = app_id_.empty() ? nullptr : app_id_.c_str();
    NotifyNotification* notification = notify_notification_new(title.c_str(), text, icon);
    g_free(text);
    if (!app_id_.empty()) notify_notification_set_hint_string(notification, "desktop-entry", app_id_.c_str());
    notify_notification_add_action(notification, "default", ("Show " + app_name_).c_str(), on_action,
                                   new Click(std::move(on_click)),
                                   [](gpointer data) { delete static_cast<Click*>(data); });
    g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
        if (error) g_error_free(error);
        // Nothing will close it: the service never had it.
        g_object_unref(notification);
        return false;
    }
    return true;
}

}  // namespace velto::platform
