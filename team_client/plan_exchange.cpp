#include "team_client/plan_exchange.h"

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

Json manifest_listing(const std::string& workspace) {
    Json out = Json::array();
    std::error_code ec;
    if (workspace.empty() || !std::filesystem::is_directory(workspace, ec)) return out;
    std::vector<ManifestEntry> entries;
    manifest::walk(workspace, 0, workspace, entries);
    for (std::size_t i = 0; i < entries.size() && i < team_wire::kManifestEntriesMax; ++i)
        out.push_back({{"path", entries[i].path}, {"size", entries[i].size}, {"mtime", entries[i].mtime}});
    return out;
}

Json git_log(const std::string& workspace, const Timing& timing) {
    Json out = Json::array();
    // git given an empty folder would read the history of wherever this process stands.
    std::error_code ec;
    if (workspace.empty() || !std::filesystem::is_directory(workspace, ec)) return out;
    auto run =
        run_git(workspace, {"log", "--oneline", "-" + std::to_string(team_wire::kGitLogLinesMax)}, timing.git_limit);
    if (!run) return out;
    const std::string& text = run->out;
    if (text.empty()) return out;
    std::size_t start = 0;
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
    if (!std::isfinite(idle) || idle < 0) return 0;
    return static_cast<std::int64_t>(idle);
}

Json outcome_json(const std::optional<RunOutcome>& outcome) {
    if (!outcome) return nullptr;
    Json out = {{"channel", outcome->channel},
                {"title", outcome->title},
                {"ok", outcome->ok},
                {"summary", cut_bytes(outcome->summary, team_wire::kOutcomeSummaryMax)},
                {"finished_at", outcome->finished_at}};
    // The server finishes the very task the run was.
    if (outcome->task_id) out["task_id"] = *outcome->task_id;
    return out;
}

bool is_type(const Json& answer, const char* type) {
    return answer.is_object() && text_or(answer, team_wire::plan_answer::kType) == type;
}

Json requested_paths(const Json& answer) {
    auto it = answer.find(team_wire::plan_answer::kPaths);
    return it != answer.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

Json build_state_map(AppHandle& app, const Config& config, const AppState& state, const Json& files,
                     const Timing& timing) {
    Json pending = nullptr;
    if (state.pending_prompt)
        pending = {{"channel", state.pending_prompt->channel}, {"title", state.pending_prompt->title}};
    return {{"workspace", config.workspace},
            {"idle_sec", idle_seconds(app.desktop())},
            {"manifest", manifest_listing(config.workspace)},
            {"git_log", git_log(config.workspace, timing)},
            {"founder_words", app.activity().words.copy()},
            {"files", files},
            {"pending_prompt", pending},
            {"last_outcome", outcome_json(state.last_outcome)},
            {"now", now_epoch()}};
}

Json gather_files(const std::string& workspace, const Json& paths) {
    Json out = Json::object();
    if (!paths.is_array()) return out;
    std::size_t looked = 0;
    for (const Json& item : paths) {
        if (looked++ == team_wire::kRequestedFilesMax) break;
        if (!item.is_string()) continue;
        std::string rel = item.get<std::string>();
        rel.erase(0, rel.find_first_not_of('/'));
        if (rel.find("..") != std::string::npos || rel.empty()) continue;
        // The reader refuses what may not leave: special files, links out, a missing workspace.
        auto text = read_shippable_text(workspace, rel, team_wire::kRequestedFileTextMax);
        if (!text) continue;
        out[rel] = std::move(*text);
    }
    return out;
}

Result<Json> plan_request(AppHandle& app, const Config& config, const AppState& state, const Timing& timing,
                          const CancelToken* cancel) {
    Api api(config);
    const auto deadline = Clock::now() + timing.plan_deadline;
    Json files = Json::object();
    int detours = 0;
    auto abandoned = [&] { return cancel && cancel->cancelled(); };
    // The pause between polls; true when the request was abandoned meanwhile.
    auto pause_abandoned = [&] {
        if (cancel) return cancel->wait_for(timing.plan_poll);
        std::this_thread::sleep_for(timing.plan_poll);
        return false;
    };
    for (;;) {
        if (abandoned()) return fail(kAbandonedText);
        if (Clock::now() > deadline) return fail(kPlanTimedOut, ErrorKind::NoAnswerYet);
        const Json body = {{"machine", config.machine},
                           {"version", kAppVersion},
                           {"mode", config.mode},
                           {"state", build_state_map(app, config, state, files, timing)}};
        auto answer = api.post(team_wire::kPlanPath, body, timing.plan_post_limit, cancel);
        if (!answer) return answer;
        if (is_type(*answer, team_wire::plan_answer::kNeedFiles) && detours < 3) {
            files = gather_files(config.workspace, requested_paths(*answer));
            ++detours;
            continue;
        }
        const Json* plan_id = member(*answer, team_wire::plan_answer::kPlanId);
        if (!plan_id || !plan_id->is_string()) return answer;
        const std::string id = plan_id->get<std::string>();
        bool asked_again = false;
        while (!asked_again) {
            if (Clock::now() > deadline) return fail(kPlanTimedOutWaiting, ErrorKind::NoAnswerYet);
            if (pause_abandoned()) return fail(kAbandonedText);
            auto polled = api.get(team_wire::plan_poll_path(id), timing.plan_get_limit, cancel);
            if (!polled) return polled;
            if (text_or(*polled, team_wire::plan_answer::kStatus) == team_wire::plan_answer::kPending) continue;
            if (is_type(*polled, team_wire::plan_answer::kNeedFiles) && detours < 3) {
                files = gather_files(config.workspace, requested_paths(*polled));
                ++detours;
                asked_again = true;
                continue;
            }
            return polled;
        }
    }
}

}  // namespace velto
