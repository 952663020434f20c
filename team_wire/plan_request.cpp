/*
 * Writes a plan request as JSON: the lists and optional parts of the situation are built first,
 * then moved into the state object, which is placed beside the machine's own members. Nothing is
 * cut here, so the caller must have met the bounds already.
 */
#include "team_wire/plan_request.h"

namespace velto::team_wire {

Json to_json(const PlanRequestBody& body) {
    using namespace plan_request;
    const Situation& s = body.state;
    // Starting from array() makes an empty list come out as [] and not as null.
    Json manifest = Json::array();
    for (const ListedFile& f : s.manifest) manifest.push_back({{kPath, f.path}, {kSize, f.size}, {kMtime, f.mtime}});
    Json words = Json::array();
    for (const SpokenWord& w : s.founder_words) words.push_back({{kText, w.text}, {kTs, w.ts}});
    Json files = Json::object();
    for (const auto& [path, text] : s.files) files[path] = text;
    // Without a value this part is written as null, not left out; the outcome below does the same.
    Json pending = nullptr;
    if (s.pending_prompt) pending = {{kChannel, s.pending_prompt->channel}, {kTitle, s.pending_prompt->title}};
    Json outcome = nullptr;
    if (const auto& o = s.last_outcome) {
        outcome = {{kChannel, o->channel},
                   {kTitle, o->title},
                   {kOk, o->ok},
                   {kSummary, o->summary},
                   {kFinishedAt, o->finished_at}};
        // Without an id the member is missing, not null.
        if (o->task_id) outcome[kTaskId] = *o->task_id;
    }
    const Json state = {{kWorkspace, s.workspace},
                        {kIdleSec, s.idle_sec},
                        {kManifest, std::move(manifest)},
                        {kGitLog, s.git_log},
                        {kFounderWords, std::move(words)},
                        {kFiles, std::move(files)},
                        {kPendingPrompt, std::move(pending)},
                        {kLastOutcome, std::move(outcome)},
                        {kNow, s.now}};
    return {{kMachine, body.machine},
            {kVersion, body.version},
            {kMode, body.mode},
            {kState, state},
            {kTakesWork, body.takes_work}};
}

}  // namespace velto::team_wire
