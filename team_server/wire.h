#pragma once
// Reading the app's request bodies into checked records. Every wrong shape or type is refused with a
// sentence naming the member; texts are cut to the bounds the app itself keeps. Thread-safe (pure).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "team_wire/limits.h"

namespace velto::teamserver {

// What a machine reports about itself with each plan request, cleaned of anything not listed.
struct PlanRequest {
    std::string machine;
    std::string version;
    std::string mode;
    // The situation as stored: workspace, idle_sec, manifest_size, manifest, git_log, founder_words,
    // pending_prompt, last_outcome, now (absent members are left out).
    Json situation = Json::object();
    // Texts of the files the machine sends after a "need_files" answer (path -> text).
    Json files = Json::object();
    // null, or {channel, title, ok, summary, finished_at} and the task's "task_id" when the app sent it.
    Json last_outcome = nullptr;
    // false: the app cannot run a task now (it has no model); it is handed none.
    bool takes_work = true;
};

struct LogEvent {
    std::string kind;
    std::string summary;
    std::string payload;
    std::string content;
    // The task a run's report (team_wire::kWorkDone, kWorkFailed) is about; apps before task ids send none.
    std::optional<std::int64_t> task_id;
};

struct LogBatch {
    std::string machine;
    std::vector<LogEvent> events;
};

// Parses the body text as JSON; the error names the parser's complaint.
Result<Json> parse_body(const std::string& body);

Result<PlanRequest> read_plan_request(const Json& body);
Result<LogBatch> read_log_batch(const Json& body);
// The body of "/link/start": an object with a text "machine".
Result<std::string> read_link_start(const Json& body);

}  // namespace velto::teamserver
