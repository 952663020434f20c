#pragma once
// The body of a plan request ("/plan"), as the app writes it and the server reads it: typed, so the
// app sends no member this file does not name. Bounds are in limits.h. Thread-safe (pure).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace velto::team_wire {

namespace plan_request {
inline constexpr const char* kMachine = "machine";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kMode = "mode";
inline constexpr const char* kState = "state";
// false while the app cannot run a task (it has no model to think with): the server then answers
// a gate or "nothing to do" and hands it no task. Servers before it read every request as true.
inline constexpr const char* kTakesWork = "takes_work";
// The situation ("state").
inline constexpr const char* kWorkspace = "workspace";
inline constexpr const char* kIdleSec = "idle_sec";
inline constexpr const char* kManifest = "manifest";
inline constexpr const char* kGitLog = "git_log";
inline constexpr const char* kFounderWords = "founder_words";
inline constexpr const char* kFiles = "files";
inline constexpr const char* kPendingPrompt = "pending_prompt";
inline constexpr const char* kLastOutcome = "last_outcome";
inline constexpr const char* kNow = "now";
// A manifest entry.
inline constexpr const char* kPath = "path";
inline constexpr const char* kSize = "size";
inline constexpr const char* kMtime = "mtime";
// A chat message of the user's.
inline constexpr const char* kText = "text";
inline constexpr const char* kTs = "ts";
// The prompt in progress and the last outcome.
inline constexpr const char* kChannel = "channel";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kSummary = "summary";
inline constexpr const char* kFinishedAt = "finished_at";
inline constexpr const char* kTaskId = "task_id";
}  // namespace plan_request

struct ListedFile {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

struct SpokenWord {
    std::string text;
    std::int64_t ts = 0;
};

struct PromptInProgress {
    std::string channel;
    std::string title;
};

struct ReportedOutcome {
    std::string channel;
    std::string title;
    bool ok = false;
    std::string summary;
    std::uint64_t finished_at = 0;
    // The server's task the run was, when the app has its id.
    std::optional<std::uint64_t> task_id;
};

struct Situation {
    std::string workspace;
    std::int64_t idle_sec = 0;
    std::vector<ListedFile> manifest;
    std::vector<std::string> git_log;
    std::vector<SpokenWord> founder_words;
    // Path → text of the files the server asked for.
    std::map<std::string, std::string> files;
    std::optional<PromptInProgress> pending_prompt;
    std::optional<ReportedOutcome> last_outcome;
    std::int64_t now = 0;
};

struct PlanRequestBody {
    std::string machine;
    std::string version;
    std::string mode;
    Situation state;
    bool takes_work = true;
};

Json to_json(const PlanRequestBody& body);

}  // namespace velto::team_wire
