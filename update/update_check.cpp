#include "update/update_check.h"

#include <atomic>
#include <exception>
#include <thread>

#include "common/build_settings.h"
#include "common/version.h"
#include "events/desktop_notice.h"
#include "events/emit.h"
#include "state/config.h"
#include "team_client/log_shipping.h"
#include "update/feed.h"
#include "update/install.h"
#include "update/start_check.h"
#include "update/update_files.h"

namespace velto {
namespace {

// A library that throws (out of memory, a filesystem error) fails the install like any other error.
Status install_guarded(const UpdaterSettings& settings, const UpdateOffer& offer) {
    try {
        return download_and_install(settings, offer);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

void run_update_check(AppHandle& app, SharedState& state, const UpdaterSettings& settings) {
    if (settings.feed_url.empty() || settings.public_key.empty()) return;
    // Two checks of one process may offer the same release at once: one stages it.
    const std::lock_guard one_at_a_time(state.update_check_lock);
    auto offer = check_for_update(settings);
    if (!offer) return;
    if (!*offer) {
        // The line puts its own "v" before the version, never a second one.
        emit(app, "IDLE", "latest version (v" + without_v(settings.current_version) + ")", "");
        return;
    }
    const UpdateOffer& update = **offer;
    // A version that was rolled back is not tried again; a newer one is.
    if (!settings.install_path.empty()) {
        const UpdateFiles files = UpdateFiles::around(settings.install_path);
        if (const auto failed = read_failed_update(files); failed && failed_version(files) == update.version) {
            emit(app, "IDLE", did_not_start_line(*failed), "err");
            return;
        }
    }
    emit(app, "UPDATING", "updating to v" + update.version + " — one moment", "ok");
    if (const Status installed = install_guarded(settings, update); !installed) {
        const std::string line = update_failed_line(installed.error(), settings.current_version);
        emit(app, "IDLE", line, "err");
        notify_user(app, state.config->get(), "VELTO could not update itself", line);
        return;
    }
    ship_logs_now(app, state, settings.cancel);
    // A quit during the pause wins over the restart.
    if (settings.cancel ? settings.cancel->wait_for(app.timing().restart_pause)
                        : (std::this_thread::sleep_for(app.timing().restart_pause), false))
        return;
    app.restart();
}

void update_at_startup(AppHandle& app, SharedState& state, const CancelToken& stop) {
    try {
        const Timing& timing = app.timing();
        UpdaterSettings settings{.feed_url = VELTO_UPDATE_FEED,
                                 .public_key = VELTO_UPDATE_PUBKEY,
                                 .target = update_target(),
                                 .current_version = kAppVersion,
                                 .feed_limit = timing.update_feed_limit,
                                 .download_limit = timing.update_download_limit,
                                 .cancel = &stop};
        if (settings.feed_url.empty() || settings.public_key.empty()) return;
        settings.install_path = running_executable();
        run_update_check(app, state, settings);
    } catch (...) {
        // The task's top: nothing may escape onto the runner's thread.
    }
}

}  // namespace velto
