/*
 * Passes a notice to the app only while the settings allow notifications.
 */
#include "events/desktop_notice.h"

namespace velto {

void notify_user(AppHandle& app, const Config& config, const std::string& title, const std::string& body) {
    if (config.notifications) app.notify(title, body);
}

}  // namespace velto
