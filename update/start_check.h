#pragma once
// The trial of a staged build: the process that ends for the restart starts the new build from its
// stage folder, with the new zeph beside it, and waits for it to show that it came up (its window
// and command bridge answer). Only then does the new build take the installed names; a build that
// ends or stays silent is stopped and thrown away, and the installed build, untouched, is what
// starts. Not for concurrent use on one install.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "update/update_files.h"

namespace velto {

enum class TrialOutcome {
    // No build was staged: restart the installed one.
    NothingOnTrial,
    // The new build confirmed its start and runs on its own (or was closed right after).
    Started,
    // It did not, or its files were damaged: it is gone, the failure is noted for the window, and
    // the installed build is to be started.
    RolledBack,
};

struct TrialLimits {
    std::chrono::milliseconds start_limit{30'000};
    std::chrono::milliseconds poll{100};
};

// Starts the staged build with `args` and the caller's standard streams and waits for it. An error
// says why a build that started could not take the installed names; the next start finishes or
// undoes the install.
Result<TrialOutcome> run_version_on_trial(const UpdateFiles& files, const std::vector<std::string>& args,
                                          const TrialLimits& limits);

// The status a build on trial ends with when its window did not come up in time.
inline constexpr int kTrialGaveUpStatus = 75;

// A build on trial whose window has not come up within its limit ends itself with
// kTrialGaveUpStatus. The process that started it watches the same limit, but it may be gone
// (killed during the restart), and a build that hangs before its window would then hold the
// one-copy lock for good, so that no start of the app gets past it. The deadline's thread is the
// object's own: confirming or destroying it ends the thread and joins it.
class TrialDeadline {
public:
    // Called first thing by every start; nothing for an installed build.
    static std::unique_ptr<TrialDeadline> arm(const std::filesystem::path& executable, std::chrono::milliseconds limit);
    ~TrialDeadline();
    TrialDeadline(const TrialDeadline&) = delete;
    TrialDeadline& operator=(const TrialDeadline&) = delete;

    // The window came up: the process is no longer ended by the deadline.
    void confirm();

private:
    TrialDeadline() = default;
    std::mutex mutex_;
    std::condition_variable confirmed_cv_;
    bool confirmed_ = false;
    std::thread thread_;
};

// Called once this process's window and command bridge answer, with the file it runs from. A build
// on trial confirms `deadline` (when there is one) and says that it started; an installed build
// gives the line an earlier update left for it, once.
std::optional<UpdateNote> confirm_started(const std::filesystem::path& executable, const std::string& running_version,
                                          TrialDeadline* deadline = nullptr);

// The version that did not start on trial; an offer of it is not installed again.
std::optional<std::string> failed_version(const UpdateFiles& files);

}  // namespace velto
