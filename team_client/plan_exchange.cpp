/*
 * Asks the server for a plan and stays with the question until there is an answer to hand back.
 * plan_request posts a freshly built situation; an answer with a plan id leads to polling, and one
 * that asks for files leads to another post with those files added. The helpers above it collect
 * the situation from the workspace, git, the desktop and the app's state, and read optional answer
 * fields so that a missing or mistyped one counts as absent. The deadline and the count of file
 * detours are shared by all rounds of one call.
 */
#include "team_client/plan_exchange.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "common/clock.h"
#include "common/utf8.h"
#include "common/version.h"
#include "platform/desktop.h"
#include "snapshots/git.h"
#include "team_client/api.h"
#include "team_client/http_client.h"
#include "team_wire/limits.h"
#include "team_wire/paths.h"
#include "team_wire/plan_answer.h"
#include "workspace/manifest.h"
#include "workspace/shippable_text.h"

namespace velto {
namespace {

using Clock = std::chrono::steady_clock;

// A missing or unreadable workspace gives an empty listing, not an error. The walk runs to its end
// before the cap is applied, so the cap limits what is sent, not the time spent on a large folder.
std::vector<team_wire::ListedFile> manifest_listing(const std::string& workspace) {
    std::vector<team_wire::ListedFile> out;
    std::error_code ec;
    if (workspace.empty() || !std::filesystem::is_directory(workspace, ec)) return out;
    std::vector<ManifestEntry> entries;
    manifest::walk(workspace, 0, workspace, entries);
    for (std::size_t i = 0; i < entries.size() && i < team_wire::kManifestEntriesMax; ++i)
        out.push_back({entries[i].path, entries[i].size, entries[i].mtime});
    return out;
}

std::vector<std::string> git_log(const std::string& workspace, const Timing& timing) {
    std::vector<std::string> out;
    // git given an empty folder would read the history of wherever this process stands.
    std::error_code ec;
    if (workspace.empty() || !std::filesystem::is_directory(workspace, ec)) return out;
    auto run =
        run_git(workspace, {"log", "--oneline", "-" + std::to_string(team_wire::kGitLogLinesMax)}, timing.git_limit);
    // A git failure, such as a folder without a repository, simply leaves the history empty.
    if (!run) return out;
    const std::string& text = run->out;
    if (text.empty()) return out;
    std::size_t start = 0;
    // Splits at each newline and keeps empty pieces: "a\nb" gives two entries, and a text that
    // ends in a newline gives an empty last one.
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

std::int64_t idle_seconds(platform::Desktop& desktop) {
    const double idle = desktop.idle_seconds();
    // Converting NaN, infinity or an out-of-range value to an integer is undefined, so unusable
    // readings become 0 first. Fractions are dropped: 12.9 becomes 12.
    if (!std::isfinite(idle) || idle < 0) return 0;
    return static_cast<std::int64_t>(idle);
}

std::optional<team_wire::ReportedOutcome> outcome_of(const std::optional<RunOutcome>& outcome) {
    if (!outcome) return std::nullopt;
    // The task id makes the server finish the very task the run was.
    return team_wire::ReportedOutcome{outcome->channel,     outcome->title,
                                      outcome->ok,          cut_bytes(outcome->summary, team_wire::kOutcomeSummaryMax),
                                      outcome->finished_at, outcome->task_id};
}

// Every word keeps its place; one without an integer time is still sent, with time 0.
std::vector<team_wire::SpokenWord> spoken_words(const std::vector<Json>& words) {
    std::vector<team_wire::SpokenWord> out;
    for (const Json& word : words) {
        const Json* ts = member(word, team_wire::plan_request::kTs);
        out.push_back({text_or(word, team_wire::plan_request::kText),
                       ts && ts->is_number_integer() ? ts->get<std::int64_t>() : 0});
    }
    return out;
}

bool is_type(const Json& answer, const char* type) {
    return answer.is_object() && text_or(answer, team_wire::plan_answer::kType) == type;
}

// Whether an answer shows a gate or a pause.
bool blocks(const Json& answer) {
    // Only a real boolean true counts as a pause, whereas any string under the needs key counts as
    // a gate, even an empty one.
    const Json* paused = member(answer, team_wire::plan_answer::kPaused);
    if (paused && paused->is_boolean() && paused->get<bool>()) return true;
    const Json* needs = member(answer, team_wire::plan_answer::kNeeds);
    return needs && needs->is_string();
}

// The wait the server offers for each poll, in whole seconds, within what the app takes; 0: none.
std::uint64_t offered_wait(const Json& answer, const Timing& timing) {
    const Json* wait = member(answer, team_wire::plan_answer::kWait);
    if (!wait || !wait->is_number_integer() || wait->get<std::int64_t>() <= 0) return 0;
    // The limit is cut to whole seconds and then raised to at least 1, so a limit of 500 ms still
    // allows a 1-second wait. With a limit of 25 s, an offer of 60 becomes 25.
    const auto most = static_cast<std::uint64_t>(
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timing.plan_wait_most).count()));
    return std::min(wait->get<std::uint64_t>(), most);
}

// A missing or malformed list becomes an empty one; the caller then posts again without files, and
// that still uses up a detour.
Json requested_paths(const Json& answer) {
    auto it = answer.find(team_wire::plan_answer::kPaths);
    return it != answer.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

// Gathers everything anew on each call, including a folder walk and a git run, so it can block for
// a while. Only string values from files are taken over.
team_wire::Situation build_situation(AppHandle& app, const Config& config, const AppState& state, const Json& files,
                                     const Timing& timing) {
    team_wire::Situation s;
    s.workspace = config.workspace;
    s.idle_sec = idle_seconds(app.desktop());
    s.manifest = manifest_listing(config.workspace);
    s.git_log = git_log(config.workspace, timing);
    s.founder_words = spoken_words(app.activity().words.copy());
    for (const auto& [path, text] : files.items())
        if (text.is_string()) s.files[path] = text.get<std::string>();
    if (state.pending_prompt)
        s.pending_prompt = team_wire::PromptInProgress{state.pending_prompt->channel, state.pending_prompt->title};
    s.last_outcome = outcome_of(state.last_outcome);
    s.now = static_cast<std::int64_t>(now_epoch());
    return s;
}

// Goes through the full request body so that the state has exactly the layout a real request
// sends; the other fields keep their defaults and are discarded.
Json build_state_map(AppHandle& app, const Config& config, const AppState& state, const Json& files,
                     const Timing& timing) {
    return team_wire::to_json(team_wire::PlanRequestBody{.state = build_situation(app, config, state, files, timing)})
        .at(team_wire::plan_request::kState);
}

Json gather_files(const std::string& workspace, const Json& paths) {
    Json out = Json::object();
    if (!paths.is_array()) return out;
    std::size_t looked = 0;
    for (const Json& item : paths) {
        // Counts every item looked at, also those skipped below, so a long list of unusable paths
        // ends just as soon.
        if (looked++ == team_wire::kRequestedFilesMax) break;
        if (!item.is_string()) continue;
        std::string rel = item.get<std::string>();
        // "/src/a.cpp" becomes "src/a.cpp". For a path of slashes alone the search finds nothing,
        // the whole string is erased, and the empty check below skips it.
        rel.erase(0, rel.find_first_not_of('/'));
        if (rel.find("..") != std::string::npos || rel.empty()) continue;
        // The reader refuses what may not leave: special files, links out, a missing workspace.
        auto text = read_shippable_text(workspace, rel, team_wire::kRequestedFileTextMax);
        if (!text) continue;
        // Stored under the stripped path, so "/a" and "a" share one entry.
        out[rel] = std::move(*text);
    }
    return out;
}

Result<Json> plan_request(AppHandle& app, const Config& config, const AppState& state, const Timing& timing,
                          const CancelToken* cancel, const PlanAsk& ask) {
    Api api(config);
    // Set once and not extended by detours. It is tested between requests, so one already under
    // way can run past it by up to its own limit.
    const auto deadline = Clock::now() + timing.plan_deadline;
    Json files = Json::object();
    int detours = 0;
    auto abandoned = [&] { return cancel && cancel->cancelled(); };
    // A pause; true when the request was abandoned meanwhile.
    auto pause_abandoned = [&](std::chrono::milliseconds pause) {
        // The pause can be negative after a long held poll, which means no wait at all, but a
        // cancel is still noticed.
        if (pause <= std::chrono::milliseconds(0)) return abandoned();
        if (cancel) return cancel->wait_for(pause);
        std::this_thread::sleep_for(pause);
        return false;
    };
    // Each turn of this loop is one post; the inner loop polls the plan id that post returned. A
    // file request found while polling comes back here, because the files travel only in a post.
    for (;;) {
        if (abandoned()) return fail(kAbandonedText);
        if (Clock::now() > deadline) return fail(kPlanTimedOut, ErrorKind::NoAnswerYet);
        const team_wire::PlanRequestBody body{.machine = config.machine,
                                              .version = kAppVersion,
                                              .mode = config.mode,
                                              .state = build_situation(app, config, state, files, timing),
                                              .takes_work = ask.takes_work};
        auto answer = api.post(team_wire::kPlanPath, team_wire::to_json(body), timing.plan_post_limit, cancel);
        if (!answer) return answer;
        // After three detours a further request for files is no longer served and goes back to the
        // caller as the answer.
        if (is_type(*answer, team_wire::plan_answer::kNeedFiles) && detours < 3) {
            // Replaces the earlier files rather than adding to them, so each post carries only
            // what was asked for last.
            files = gather_files(config.workspace, requested_paths(*answer));
            ++detours;
            continue;
        }
        const Json* plan_id = member(*answer, team_wire::plan_answer::kPlanId);
        // Without a plan id there is nothing to poll, so this answer is already the final one.
        if (!plan_id || !plan_id->is_string()) return answer;
        // The gate or pause the window shows is gone: it says so now, not once a task comes.
        if (ask.blocked_shown && !blocks(*answer)) return answer;
        const std::string id = plan_id->get<std::string>();
        const std::uint64_t wait_sec = offered_wait(*answer, timing);
        // A server that holds polls open is asked again right after each answer; one that does not,
        // after the pause. A held poll answered early (a server that let it go) is paused after too.
        auto pause = wait_sec > 0 ? std::chrono::milliseconds(0) : timing.plan_poll;
        bool asked_again = false;
        while (!asked_again) {
            if (Clock::now() > deadline) return fail(kPlanTimedOutWaiting, ErrorKind::NoAnswerYet);
            if (pause_abandoned(pause)) return fail(kAbandonedText);
            const auto began = Clock::now();
            // The client's limit is the server's wait plus a margin, so a poll held for its full
            // time is not cut off just before its answer.
            auto polled = wait_sec > 0 ? api.get(team_wire::plan_poll_path(id, wait_sec),
                                                 std::chrono::seconds(wait_sec) + timing.plan_wait_margin, cancel)
                                       : api.get(team_wire::plan_poll_path(id), timing.plan_get_limit, cancel);
            if (!polled) return polled;
            // Only the rest of the normal interval is waited. With a plan_poll of 2 s, a poll
            // answered after 0.5 s is followed by 1.5 s, and one held for 20 s by none.
            if (wait_sec > 0)
                pause = timing.plan_poll - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            if (text_or(*polled, team_wire::plan_answer::kStatus) == team_wire::plan_answer::kPending) continue;
            if (is_type(*polled, team_wire::plan_answer::kNeedFiles) && detours < 3) {
                files = gather_files(config.workspace, requested_paths(*polled));
                ++detours;
                // Ends the inner loop at its next test, and the new post then supplies a fresh
                // plan id and wait.
                asked_again = true;
                continue;
            }
            return polled;
        }
    }
}

}  // namespace velto
