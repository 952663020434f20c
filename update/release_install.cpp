/*
 * Works under the install folder's lock through steps that each rest on the one before: copies of
 * the installed files, a journal with digests of old and new builds, the stage folder with the new
 * files, and last the journal's change to Staged. Until that last write run_version_on_trial
 * starts nothing from the stage. Once the journal is written, failures go through `undo`, which
 * clears both stage and journal.
 */
#include "update/release_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "common/files.h"
#include "update/install.h"
#include "update/install_steps.h"
#include "update/promotion.h"
#include "update/update_journal.h"

namespace velto {
namespace {

// Keeps only the permission bits, so a regular file's 0100755 gives 0755. `otherwise` serves a
// path that cannot be read, such as a zeph the release adds.
mode_t mode_of(const std::filesystem::path& path, mode_t otherwise) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : otherwise;
}

}  // namespace

Status install_release(const UpdateFiles& files, std::string_view app, std::optional<std::string_view> zeph,
                       const std::string& version, const std::string& kept) {
    auto lock = InstallLock::take(files.dir);
    if (!lock) return fail(lock.error());

    if (const JournalRead earlier = read_journal(files); earlier.present) {
        const UpdateJournal& j = earlier.journal;
        // `unreadable` is tested first so that the journal's fields count only when they were
        // read. Any mismatch falls through to a refusal, because going on would replace the record
        // needed to end the earlier install.
        if (!earlier.unreadable && j.step == JournalStep::Staged && j.version == version && j.kept == kept &&
            j.app == digest_of_bytes(app) && file_is_whole(files.stage_app(), j.app))
            return ok_status();
        if (earlier.unreadable) return fail("cannot use " + files.journal.string() + ": it is not an update journal");
        return fail("an earlier update is not finished yet");
    }

    struct stat installed {};
    if (::lstat(files.app.c_str(), &installed) != 0)
        return fail("cannot install over " + files.app.string() + ": " + os_error_text(errno));
    if (!S_ISREG(installed.st_mode)) return fail("cannot install over " + files.app.string() + ": not a regular file");

    // A build to go back to comes first: without one nothing is installed.
    UpdateJournal journal{.version = version, .kept = kept};
    auto kept_app = keep_whole_copy(files.app, files.app_previous);
    if (!kept_app) return fail("cannot keep the running build as the previous one: " + kept_app.error());
    journal.previous_app = *kept_app;
    // With no zeph installed, `previous_zeph` stays empty, which tells roll_back to delete the
    // added zeph instead of restoring one.
    if (zeph && entry_exists(files.zeph)) {
        auto kept_zeph = keep_whole_copy(files.zeph, files.zeph_previous);
        if (!kept_zeph) return fail("cannot keep the running build as the previous one: " + kept_zeph.error());
        journal.previous_zeph = *kept_zeph;
    }
    install_step_reached(files, InstallStep::PreviousKept);

    // Digests come from the bytes in memory, not from the staged files, so a later file_is_whole
    // check exposes a short or damaged write.
    journal.app = digest_of_bytes(app);
    if (zeph) journal.zeph = digest_of_bytes(*zeph);
    if (Status started = write_journal(files, journal); !started) {
        remove_journal(files);
        return started;
    }
    install_step_reached(files, InstallStep::JournalStarted);

    auto undo = [&](const Status& failure) -> Status {
        discard_stage(files);
        return failure;
    };
    // What an interrupted install left under the name is not ours to keep.
    remove_entry(files.stage);
    // mkdir fails on a name that still exists, so the stage never starts with leftover files.
    if (::mkdir(files.stage.c_str(), 0755) != 0)
        return undo(fail("cannot make " + files.stage.string() + ": " + os_error_text(errno)));
    if (Status put = write_new_executable(files.stage_app(), app, mode_of(files.app, 0755)); !put)
        return undo(fail("cannot write the new build: " + put.error()));
    install_step_reached(files, InstallStep::AppStaged);
    if (zeph) {
        if (Status put = write_new_executable(files.stage_zeph(), *zeph, mode_of(files.zeph, 0755)); !put)
            return undo(fail("cannot write the new build: " + put.error()));
    } else if (entry_exists(files.zeph)) {
        // The release keeps the installed zeph; the new build finds it beside itself on trial.
        if (::symlink(files.zeph.c_str(), files.stage_zeph().c_str()) != 0)
            return undo(
                fail("cannot write the new build: " + files.stage_zeph().string() + ": " + os_error_text(errno)));
    }
    // Flushed before the journal says Staged; in the other order a crash could leave that claim
    // without the files behind it.
    sync_folder(files.stage);
    install_step_reached(files, InstallStep::ZephStaged);

    journal.step = JournalStep::Staged;
    if (Status staged = write_journal(files, journal); !staged) return undo(staged);
    install_step_reached(files, InstallStep::Staged);
    return ok_status();
}

}  // namespace velto
