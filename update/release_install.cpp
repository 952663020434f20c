#include "update/release_install.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "update/install.h"

namespace velto {
namespace fs = std::filesystem;

Status install_release(const UpdateFiles& files, std::string_view app, std::optional<std::string_view> zeph,
                       const std::string& version, const std::string& kept) {
    // Two checks of one process may offer the same release at once: one installs it, and the other
    // must not take the new build for the previous copy.
    static std::mutex installing;
    const std::lock_guard lock(installing);
    if (const auto pending = read_pending_update(files); pending && pending->version == version && pending->kept == kept)
        return ok_status();

    std::error_code ec;
    if (!fs::is_regular_file(files.app, ec)) return fail("cannot install over " + files.app.string() + ": not a regular file");

    PendingUpdate pending{.version = version, .kept = kept};
    if (zeph) pending.zeph = fs::exists(fs::symlink_status(files.zeph, ec)) ? ZephChange::Replaced : ZephChange::Added;

    // The copies come first: until both exist nothing installed has changed.
    if (Status kept_app = keep_previous_copy(files.app, files.app_previous); !kept_app) return kept_app;
    if (pending.zeph == ZephChange::Replaced)
        if (Status kept_zeph = keep_previous_copy(files.zeph, files.zeph_previous); !kept_zeph) return kept_zeph;

    bool zeph_installed = false;
    auto undo = [&](Status failure) -> Status {
        if (zeph_installed) {
            if (pending.zeph == ZephChange::Replaced) (void)restore_previous_copy(files.zeph_previous, files.zeph);
            else ::unlink(files.zeph.c_str());
        }
        (void)restore_previous_copy(files.app_previous, files.app);
        ::unlink(files.pending.c_str());
        return failure;
    };

    if (zeph) {
        const Status put = pending.zeph == ZephChange::Replaced ? replace_executable(files.zeph, *zeph)
                                                                : add_executable(files.zeph, *zeph);
        if (!put) return undo(put);
        zeph_installed = true;
    }
    if (Status put = replace_executable(files.app, app); !put) return undo(put);
    if (Status marked = write_pending_update(files, pending); !marked)
        return undo(fail("cannot mark the new version as on trial: " + marked.error()));
    return ok_status();
}

}  // namespace velto
