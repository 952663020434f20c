#include "update/start_check.h"

#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/process.h"
#include "update/install.h"

namespace velto {
namespace fs = std::filesystem;
namespace {

std::string without_v(const std::string& version) {
    return !version.empty() && version[0] == 'v' ? version.substr(1) : version;
}

bool marker_present(const UpdateFiles& files) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(files.pending, ec));
}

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

}  // namespace

Status roll_back(const UpdateFiles& files, const PendingUpdate& pending) {
    if (Status back = restore_previous_copy(files.app_previous, files.app); !back) return back;
    if (pending.zeph == ZephChange::Replaced) {
        if (Status back = restore_previous_copy(files.zeph_previous, files.zeph); !back) return back;
    } else if (pending.zeph == ZephChange::Added) {
        ::unlink(files.zeph.c_str());
    }
    (void)write_failed_update(files, FailedUpdate{.version = pending.version, .kept = pending.kept});
    ::unlink(files.pending.c_str());
    return ok_status();
}

Result<TrialOutcome> run_version_on_trial(const UpdateFiles& files, const std::vector<std::string>& args,
                                          const TrialLimits& limits) {
    const auto pending = read_pending_update(files);
    if (!pending) {
        // A marker that cannot be read names no trial; it must not hold up later ones.
        ::unlink(files.pending.c_str());
        return TrialOutcome::NothingOnTrial;
    }
    auto child = platform::Process::start({.program = files.app.string(),
                                           .args = args,
                                           .in = platform::Stdio::Inherit,
                                           .out = platform::Stdio::Inherit,
                                           .err = platform::Stdio::Inherit});
    if (child) {
        const auto deadline = std::chrono::steady_clock::now() + limits.start_limit;
        for (;;) {
            if (!marker_present(files)) return TrialOutcome::Started;
            auto ended = child->try_wait();
            if (!ended || *ended) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                stop(*child, limits.poll * 20);
                break;
            }
            std::this_thread::sleep_for(limits.poll);
        }
        // It may have confirmed just before it ended.
        if (!marker_present(files)) return TrialOutcome::Started;
    }
    if (Status back = roll_back(files, *pending); !back) return fail(back.error());
    return TrialOutcome::RolledBack;
}

std::optional<std::string> confirm_started(const UpdateFiles& files, const std::string& running_version) {
    if (const auto pending = read_pending_update(files);
        pending && without_v(pending->version) == without_v(running_version)) {
        ::unlink(files.pending.c_str());
        // A version that starts supersedes any older failure.
        ::unlink(files.failed.c_str());
        return std::nullopt;
    }
    auto failed = read_failed_update(files);
    if (!failed || failed->reported) return std::nullopt;
    failed->reported = true;
    (void)write_failed_update(files, *failed);
    return did_not_start_line(*failed);
}

std::optional<std::string> failed_version(const UpdateFiles& files) {
    auto failed = read_failed_update(files);
    if (!failed) return std::nullopt;
    return without_v(failed->version);
}

}  // namespace velto
