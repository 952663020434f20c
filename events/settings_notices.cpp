/*
 * Passes settings notices and save failures to emit as "err" status lines, the notices under the
 * state IDLE.
 */
#include "events/settings_notices.h"

#include "events/emit.h"
#include "state/config.h"

namespace velto {

void say_settings_notices(AppHandle& app, SettingsNotices& notices) {
    for (const std::string& line : notices.take()) emit(app, "IDLE", line, "err");
}

void say_save_failure(AppHandle& app, const std::string& error) { emit(app, "ERROR", save_failure_line(error), "err"); }

}  // namespace velto
