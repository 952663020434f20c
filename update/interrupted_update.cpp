#include "update/interrupted_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "update/install.h"
#include "update/promotion.h"
#include "update/update_journal.h"

namespace velto {
namespace fs = std::filesystem;
namespace {

const char* const kFinished = "finished an update that was interrupted";
const char* const kInterrupted = "the update was interrupted";

// Older builds wrote new files as ".<name>.update-XXXXXX" beside the installed ones.
constexpr std::size_t kOlderTempSuffix = 6;

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Temporary names an interrupted install of ours leaves in the folder. Only the stage is a folder;
// anything else that is a folder under one of these names is not ours and stays.
std::vector<fs::path> strays(const UpdateFiles& files) {
    const std::string app = files.app.filename().string();
    const std::string exact[] = {app + ".previous.new", "zeph.previous.new", app + ".new", "zeph.new"};
    const std::string written[] = {files.journal.filename().string(), files.failed.filename().string(),
                                   files.note.filename().string(), files.older_trial.filename().string()};
    const std::string older[] = {"." + app + ".update-", ".zeph.update-"};
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(files.dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool ours = false;
        for (const auto& e : exact) ours = ours || name == e;
        for (const auto& w : written) ours = ours || name.starts_with(w + ".tmp-");
        for (const auto& o : older) ours = ours || (name.starts_with(o) && name.size() == o.size() + kOlderTempSuffix);
        if (ours && !is_folder(it->path())) found.push_back(it->path());
    }
    return found;
}

UpdateNote failed_note(const std::string& what, const std::string& kept) {
    return UpdateNote{.line = update_failed_line(what, kept), .severity = "err"};
}

}  // namespace

InstallRepair finish_or_undo_install(const UpdateFiles& files, const std::string& running_version) {
    InstallRepair repair;
    // A folder this user cannot change holds nothing of ours to mend.
    if (files.dir.empty() || ::access(files.dir.c_str(), W_OK) != 0) return repair;
    // Another process (a restart watching its new build) is at the install.
    auto lock = InstallLock::take(files.dir);
    if (!lock) return repair;

    // A folder under the journal's name is not ours; it holds up updates, not starts.
    const JournalRead read = is_folder(files.journal) ? JournalRead{} : read_journal(files);
    if (read.present && read.unreadable) {
        // Nothing installed is replaced without a readable journal, so dropping the stage undoes it.
        remove_entry(files.stage);
        remove_journal(files);
        repair.note = failed_note(kInterrupted, running_version);
    } else if (read.present) {
        const UpdateJournal& journal = read.journal;
        const bool started =
            journal.step == JournalStep::Promoting || journal.step == JournalStep::Done ||
            (journal.step == JournalStep::Staged && files.stage_is_a_folder() && entry_exists(files.started()));
        if (!started) {
            discard_stage(files);
            repair.note = failed_note(kInterrupted, journal.kept);
        } else if (Status put = promote(files, journal); put) {
            repair.note = UpdateNote{.line = kFinished, .severity = "ok"};
            repair.start_installed = without_v(journal.version) != without_v(running_version);
        } else if (journal.step == JournalStep::Staged) {
            discard_stage(files);
            repair.note = failed_note(put.error(), journal.kept);
        } else if (Status back = roll_back(files, journal); back) {
            repair.note = failed_note(put.error(), journal.kept);
        } else {
            repair.note = UpdateNote{.line = "update failed: cannot finish or undo the update in " +
                                             files.dir.string() + ": " + back.error(),
                                     .severity = "err"};
        }
    }
    const bool stage_is_stray = !entry_exists(files.journal);
    for (const auto& stray : strays(files)) ::unlink(stray.c_str());
    if (stage_is_stray) remove_entry(files.stage);
    sync_folder(files.dir);
    if (repair.note) (void)write_update_note(files, *repair.note);
    return repair;
}

void mend_install_at_start(const fs::path& executable, char** argv, const std::string& running_version) {
    // The build on trial is a guest of its install; the process that started it looks after it.
    if (executable.empty() || UpdateFiles::on_trial(executable)) return;
    const UpdateFiles files = UpdateFiles::around(executable);
    if (!finish_or_undo_install(files, running_version).start_installed) return;
    ::execv(files.app.c_str(), argv);
    std::fprintf(stderr, "VELTO could not start its newly installed build: %s\n", files.app.c_str());
}

}  // namespace velto
