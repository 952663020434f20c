#include "update/promotion.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "update/install.h"
#include "update/install_steps.h"

namespace velto {
namespace fs = std::filesystem;
namespace {

// The kept copies must still be what was kept; when they are not (removed, cut short), the
// installed build, which has started, is kept again.
Status make_sure_of_previous(const UpdateFiles& files, UpdateJournal& journal) {
    if (!file_is_whole(files.app_previous, journal.previous_app)) {
        auto kept = keep_whole_copy(files.app, files.app_previous);
        if (!kept) return fail("cannot keep the running build as the previous one: " + kept.error());
        journal.previous_app = *kept;
    }
    if (journal.previous_zeph && !file_is_whole(files.zeph_previous, *journal.previous_zeph)) {
        auto kept = keep_whole_copy(files.zeph, files.zeph_previous);
        if (!kept) return fail("cannot keep the running build as the previous one: " + kept.error());
        journal.previous_zeph = *kept;
    }
    return ok_status();
}

Status check_staged(const fs::path& staged, const FileDigest& digest) {
    if (!file_is_whole(staged, digest))
        return fail("the new build in " + staged.parent_path().string() + " is not whole");
    return ok_status();
}

// Renames a staged file over the installed one; a file already moved is found whole in place.
Status move_into_place(const fs::path& staged, const fs::path& installed, const FileDigest& digest) {
    if (!entry_exists(staged)) {
        if (file_is_whole(installed, digest)) return ok_status();
        return fail("the new build in " + staged.parent_path().string() + " is not whole");
    }
    if (Status whole = check_staged(staged, digest); !whole) return whole;
    if (Status moved = rename_durably(staged, installed); !moved)
        return fail("cannot install the new build: " + moved.error());
    return ok_status();
}

// Copies the previous build back over the installed name; when there is no room for a copy, the
// previous copy itself is moved back.
Status put_back(const fs::path& previous, const fs::path& installed, const FileDigest& digest) {
    if (!file_is_whole(previous, digest)) return fail("the previous build " + previous.string() + " is not whole");
    if (keep_whole_copy(previous, installed)) return ok_status();
    if (Status moved = rename_durably(previous, installed); !moved)
        return fail("cannot put back " + previous.string() + ": " + moved.error());
    return ok_status();
}

}  // namespace

Status promote(const UpdateFiles& files, UpdateJournal journal) {
    if (journal.step == JournalStep::Staging) return fail("the new build was not staged whole");
    // Once its files are all moved the stage may be gone; something else in its place is not it.
    if (journal.step != JournalStep::Done && entry_exists(files.stage) && !files.stage_is_a_folder())
        return fail("the new build in " + files.stage.string() + " is not whole");
    if (journal.step == JournalStep::Staged) {
        // Nothing installed changes until every file it needs is known whole.
        if (Status previous = make_sure_of_previous(files, journal); !previous) return previous;
        if (Status whole = check_staged(files.stage_app(), journal.app); !whole) return whole;
        if (journal.zeph)
            if (Status whole = check_staged(files.stage_zeph(), *journal.zeph); !whole) return whole;
        journal.step = JournalStep::Promoting;
        if (Status marked = write_journal(files, journal); !marked) return marked;
        install_step_reached(files, InstallStep::PromotionStarted);
    }
    if (journal.step == JournalStep::Promoting) {
        if (journal.zeph)
            if (Status moved = move_into_place(files.stage_zeph(), files.zeph, *journal.zeph); !moved) return moved;
        install_step_reached(files, InstallStep::ZephInPlace);
        if (Status moved = move_into_place(files.stage_app(), files.app, journal.app); !moved) return moved;
        install_step_reached(files, InstallStep::AppInPlace);
        journal.step = JournalStep::Done;
        // Both files are in place; a journal that still says "promoting" comes to the same end.
        (void)write_journal(files, journal);
        install_step_reached(files, InstallStep::JournalDone);
    } else if (!file_is_whole(files.app, journal.app) || (journal.zeph && !file_is_whole(files.zeph, *journal.zeph))) {
        // A journal that says "done" is believed only as far as the installed files bear it out.
        return fail("the new build is not in place in " + files.dir.string());
    }
    remove_entry(files.stage);
    sync_folder(files.dir);
    install_step_reached(files, InstallStep::StageRemoved);
    // A version that starts supersedes an older one that did not.
    ::unlink(files.failed.c_str());
    remove_journal(files);
    install_step_reached(files, InstallStep::JournalRemoved);
    return ok_status();
}

Status roll_back(const UpdateFiles& files, const UpdateJournal& journal) {
    if (journal.zeph && file_is_whole(files.zeph, *journal.zeph)) {
        if (journal.previous_zeph) {
            if (Status back = put_back(files.zeph_previous, files.zeph, *journal.previous_zeph); !back) return back;
        } else {
            ::unlink(files.zeph.c_str());
            sync_folder(files.dir);
        }
    }
    if (file_is_whole(files.app, journal.app))
        if (Status back = put_back(files.app_previous, files.app, journal.previous_app); !back) return back;
    discard_stage(files);
    return ok_status();
}

void discard_stage(const UpdateFiles& files) {
    remove_entry(files.stage);
    sync_folder(files.dir);
    remove_journal(files);
}

}  // namespace velto
