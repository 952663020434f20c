#include "update/start_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "platform/process.h"
#include "update/install.h"
#include "update/install_steps.h"
#include "update/promotion.h"
#include "update/update_journal.h"

namespace velto {
namespace {

// Asks the child to end, then ends it; either way it is reaped.
void stop(platform::Process& child, std::chrono::milliseconds grace) {
    ::kill(child.pid(), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        auto done = child.try_wait();
        if (!done || *done) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)child.kill();
    (void)child.wait();
}

// Whether the staged build confirmed its start before it ended or its time ran out.
bool watch(platform::Process& child, const UpdateFiles& files, const TrialLimits& limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.start_limit;
    for (;;) {
        if (entry_exists(files.started())) return true;
        auto ended = child.try_wait();
        if (!ended || *ended) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            stop(child, limits.poll * 20);
            break;
        }
        std::this_thread::sleep_for(limits.poll);
    }
    // It may have confirmed just before it ended.
    return entry_exists(files.started());
}

void note(const UpdateFiles& files, const std::string& line) {
    (void)write_update_note(files, UpdateNote{.line = line, .severity = "err"});
}

}  // namespace

Result<TrialOutcome> run_version_on_trial(const UpdateFiles& files, const std::vector<std::string>& args,
                                          const TrialLimits& limits) {
    // Held until the trial is over: a start meanwhile leaves the install to this process.
    auto lock = InstallLock::take(files.dir);
    if (!lock) return TrialOutcome::NothingOnTrial;
    const JournalRead read = read_journal(files);
    // An install in any other state is finished or undone by the next start.
    if (!read.present || read.unreadable || read.journal.step != JournalStep::Staged)
        return TrialOutcome::NothingOnTrial;
    const UpdateJournal& journal = read.journal;

    if (!files.stage_is_a_folder() || !file_is_whole(files.stage_app(), journal.app) ||
        (journal.zeph && !file_is_whole(files.stage_zeph(), *journal.zeph))) {
        discard_stage(files);
        note(files, update_failed_line("the new build was damaged before it could start", journal.kept));
        return TrialOutcome::RolledBack;
    }
    ::unlink(files.started().c_str());
    auto child = platform::Process::start({.program = files.stage_app().string(),
                                           .args = args,
                                           .in = platform::Stdio::Inherit,
                                           .out = platform::Stdio::Inherit,
                                           .err = platform::Stdio::Inherit});
    if (child && watch(*child, files, limits)) {
        // The new build goes on after this process, which ends soon.
        child->disown();
        install_step_reached(files, InstallStep::TrialConfirmed);
        if (Status put = promote(files, journal); !put) return fail(put.error());
        return TrialOutcome::Started;
    }
    discard_stage(files);
    const FailedUpdate failed{.version = journal.version, .kept = journal.kept};
    (void)write_failed_update(files, failed);
    note(files, did_not_start_line(failed));
    return TrialOutcome::RolledBack;
}

std::unique_ptr<TrialDeadline> TrialDeadline::arm(const std::filesystem::path& executable,
                                                  std::chrono::milliseconds limit) {
    if (executable.empty() || !UpdateFiles::on_trial(executable)) return nullptr;
    std::unique_ptr<TrialDeadline> deadline(new TrialDeadline);
    TrialDeadline* self = deadline.get();
    deadline->thread_ = std::thread([self, limit] {
        std::unique_lock lock(self->mutex_);
        if (self->confirmed_cv_.wait_for(lock, limit, [&] { return self->confirmed_; })) return;
        std::fprintf(stderr, "VELTO on trial did not come up within %lld ms; the installed build stays\n",
                     static_cast<long long>(limit.count()));
        // The installed build was never touched: ending here, unconfirmed, is the whole rollback.
        ::_exit(kTrialGaveUpStatus);
    });
    return deadline;
}

void TrialDeadline::confirm() {
    {
        const std::lock_guard lock(mutex_);
        confirmed_ = true;
    }
    confirmed_cv_.notify_all();
}

TrialDeadline::~TrialDeadline() {
    confirm();
    if (thread_.joinable()) thread_.join();
}

std::optional<UpdateNote> confirm_started(const std::filesystem::path& executable, const std::string& running_version,
                                          TrialDeadline* deadline) {
    const UpdateFiles files = UpdateFiles::around(executable);
    if (UpdateFiles::on_trial(executable)) {
        // Before the marker: a deadline that already passed has ended the process, so there is
        // never a marker from a build that then ends unasked.
        if (deadline) deadline->confirm();
        const int fd = ::open(files.started().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
        sync_folder(files.stage);
        return std::nullopt;
    }
    // A build from before the journal waits for its marker to go.
    if (auto text =
            read_regular_file(files.older_trial, BoundedRead{.max_bytes = 4096, .oversize = Oversize::Refuse})) {
        const auto doc = parse_strict(*text);
        if (doc && doc->is_object() && without_v(text_or(*doc, "version")) == without_v(running_version)) {
            ::unlink(files.older_trial.c_str());
            ::unlink(files.failed.c_str());
        }
    }
    return take_update_note(files);
}

std::optional<std::string> failed_version(const UpdateFiles& files) {
    auto failed = read_failed_update(files);
    if (!failed) return std::nullopt;
    return without_v(failed->version);
}

}  // namespace velto
