/*
 * Turns the JSON bodies sent by the app into typed values. `parse_body` makes JSON of the raw
 * text, then `read_plan_request`, `read_log_batch` or `read_link_start` checks that JSON and
 * copies the members it knows into a new value, so unknown members are dropped. A member of the
 * wrong type, or a required one that is missing, refuses the whole body with an error naming its
 * path; text or situation lists that are merely too long are shortened instead. The readers share
 * no state, and each begins with the machine name, whose check also proves that the body is an
 * object.
 */
#include "team_server/wire.h"

#include "common/utf8.h"
#include "team_wire/log_batch.h"
#include "team_wire/plan_request.h"

namespace velto::teamserver {
namespace {

namespace member = team_wire::plan_request;

// Bounds of the situation: the app's own (team_wire/limits.h), and the server's for the rest.
using team_wire::kOutcomeSummaryMax;
// Going over one of these bounds shortens the value and raises no error. List bounds count
// entries, text bounds count bytes.
constexpr std::size_t kManifestMax = team_wire::kManifestEntriesMax;
constexpr std::size_t kGitLogMax = team_wire::kGitLogLinesMax;
constexpr std::size_t kGitLineMax = 1000;
constexpr std::size_t kWordsMax = team_wire::kFounderWordsMax;
constexpr std::size_t kWordMax = team_wire::kFounderWordMax;
constexpr std::size_t kFilesMax = team_wire::kRequestedFilesMax;
constexpr std::size_t kFileTextMax = team_wire::kRequestedFileTextMax;
constexpr std::size_t kPathMax = 1000;
constexpr std::size_t kLabelMax = 1000;

// `where` is the member's path from the body's root, with `[]` standing for whichever element
// failed; the element's index is not told.
Error wrong(const std::string& where, const char* what) { return fail("\"" + where + "\" " + what); }

// The unsigned test comes first so that a value above the signed 64-bit maximum passes without the
// signed read, which would turn it negative. A number written as 5.0 is a float and does not count
// as whole.
bool is_whole(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

// A member that must be text when present; absent gives the fallback.
Result<std::string> text_member(const Json& object, const char* key, const std::string& where, std::size_t max,
                                bool required = false) {
    auto it = object.find(key);
    // `required` asks only for presence: an empty string passes. A null is present but not text,
    // so it is refused rather than treated as absent.
    if (it == object.end()) {
        if (required) return wrong(where, "is missing");
        return std::string();
    }
    if (!it->is_string()) return wrong(where, "must be text");
    return cut_bytes(it->get_ref<const std::string&>(), max);
}

// Gives back the JSON number itself, so the full unsigned 64-bit range survives. Absent becomes
// JSON null, which callers either store or skip; a null that was sent is an error.
Result<Json> whole_member(const Json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) return Json(nullptr);
    if (!is_whole(*it)) return wrong(where, "must be a whole number");
    return *it;
}

// A task's id when present: a whole number (null counts as absent).
Result<std::optional<std::int64_t>> task_id_member(const Json& object, const std::string& where) {
    auto it = object.find(member::kTaskId);
    if (it == object.end() || it->is_null()) return std::optional<std::int64_t>();
    // Ids must fit a signed 64-bit integer. A larger unsigned value turns negative in this read
    // and is refused: 9223372036854775808 reads as the lowest negative number.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return wrong(where, "must be a whole number");
    return std::optional<std::int64_t>(it->get<std::int64_t>());
}

Result<Json> read_manifest(const Json& list) {
    if (!list.is_array()) return wrong("state.manifest", "must be a list");
    Json kept = Json::array();
    for (const Json& entry : list) {
        if (!entry.is_object()) return wrong("state.manifest", "must hold objects");
        auto path = text_member(entry, member::kPath, "state.manifest[].path", kPathMax, true);
        if (!path) return Error{path.error()};
        auto size = whole_member(entry, member::kSize, "state.manifest[].size");
        if (!size) return Error{size.error()};
        auto mtime = whole_member(entry, member::kMtime, "state.manifest[].mtime");
        if (!mtime) return Error{mtime.error()};
        // The first entries are kept. The bound is tested only after the checks, so a malformed
        // entry beyond it still fails the request. A size or mtime that was not sent is stored as
        // null.
        if (kept.size() < kManifestMax)
            kept.push_back(Json{{member::kPath, *path}, {member::kSize, *size}, {member::kMtime, *mtime}});
    }
    return kept;
}

Result<Json> read_git_log(const Json& list) {
    if (!list.is_array()) return wrong("state.git_log", "must be a list");
    Json kept = Json::array();
    for (const Json& line : list) {
        if (!line.is_string()) return wrong("state.git_log", "must hold only text");
        // Keeps the first lines in the order sent; later ones are checked for type and then
        // dropped.
        if (kept.size() < kGitLogMax) kept.push_back(cut_bytes(line.get_ref<const std::string&>(), kGitLineMax));
    }
    return kept;
}

Result<Json> read_words(const Json& list) {
    if (!list.is_array()) return wrong("state.founder_words", "must be a list");
    Json kept = Json::array();
    // The newest words matter most when a machine sends more than it should.
    const std::size_t skip = list.size() > kWordsMax ? list.size() - kWordsMax : 0;
    std::size_t index = 0;
    for (const Json& word : list) {
        if (!word.is_object()) return wrong("state.founder_words", "must hold objects");
        auto text = text_member(word, member::kText, "state.founder_words[].text", kWordMax, true);
        if (!text) return Error{text.error()};
        auto ts = whole_member(word, member::kTs, "state.founder_words[].ts");
        if (!ts) return Error{ts.error()};
        // The index must advance for every word, kept or not. With a bound of 3 and 5 words sent,
        // `skip` is 2: indexes 0 and 1 are dropped, 2 to 4 kept in order. This relies on the
        // newest words standing last.
        if (index++ >= skip) kept.push_back(Json{{member::kText, *text}, {member::kTs, *ts}});
    }
    return kept;
}

Result<Json> read_files(const Json& object) {
    if (!object.is_object()) return wrong("state.files", "must be an object of path to text");
    Json kept = Json::object();
    for (const auto& [path, text] : object.items()) {
        if (!text.is_string()) return wrong("state.files", "must map each path to text");
        // The shortened path is the key, so paths that agree in their first 1000 bytes share one
        // entry, and the bound counts distinct keys.
        if (kept.size() < kFilesMax)
            kept[cut_bytes(path, kPathMax)] = cut_bytes(text.get_ref<const std::string&>(), kFileTextMax);
    }
    return kept;
}

Result<Json> read_pending(const Json& value) {
    // A null that was sent stays null in the situation, so it can be told from a member that was
    // not sent, which leaves no key.
    if (value.is_null()) return Json(nullptr);
    if (!value.is_object()) return wrong("state.pending_prompt", "must be an object or null");
    auto channel = text_member(value, member::kChannel, "state.pending_prompt.channel", kLabelMax);
    if (!channel) return Error{channel.error()};
    auto title = text_member(value, member::kTitle, "state.pending_prompt.title", kLabelMax);
    if (!title) return Error{title.error()};
    return Json{{member::kChannel, *channel}, {member::kTitle, *title}};
}

Result<Json> read_outcome(const Json& value) {
    if (value.is_null()) return Json(nullptr);
    if (!value.is_object()) return wrong("state.last_outcome", "must be an object or null");
    auto channel = text_member(value, member::kChannel, "state.last_outcome.channel", kLabelMax);
    if (!channel) return Error{channel.error()};
    auto title = text_member(value, member::kTitle, "state.last_outcome.title", kLabelMax);
    if (!title) return Error{title.error()};
    auto summary = text_member(value, member::kSummary, "state.last_outcome.summary", kOutcomeSummaryMax);
    if (!summary) return Error{summary.error()};
    auto ok = value.find(member::kOk);
    // The one flag an outcome can't do without: there is no fallback for a missing result, while
    // absent texts become empty and an absent finish time becomes null.
    if (ok == value.end() || !ok->is_boolean()) return wrong("state.last_outcome.ok", "must be true or false");
    auto finished = whole_member(value, member::kFinishedAt, "state.last_outcome.finished_at");
    if (!finished) return Error{finished.error()};
    auto task_id = task_id_member(value, "state.last_outcome.task_id");
    if (!task_id) return Error{task_id.error()};
    Json kept{{member::kChannel, *channel},
              {member::kTitle, *title},
              {member::kOk, ok->get<bool>()},
              {member::kSummary, *summary},
              {member::kFinishedAt, *finished}};
    // The key is written only when there is an id, so readers test for its presence, not for null.
    if (*task_id) kept[member::kTaskId] = **task_id;
    return kept;
}

// Must run before other members are read from a body, because the later lookups rely on its object
// check.
Result<std::string> machine_member(const Json& body) {
    if (!body.is_object()) return fail("the body must be a JSON object");
    return text_member(body, team_wire::log_batch::kMachine, "machine", team_wire::kMachineNameMax, true);
}

}  // namespace

// Accepts any JSON value, a list or a bare number too; the shape is checked by the readers.
Result<Json> parse_body(const std::string& body) {
    if (auto value = parse_json(body)) return std::move(*value);
    // The parser quotes the bytes it stopped at, which may end inside a character.
    return fail("the body is not JSON: " + lossy_utf8(parse_error_text(body)));
}

Result<PlanRequest> read_plan_request(const Json& body) {
    auto machine = machine_member(body);
    if (!machine) return Error{machine.error()};
    PlanRequest req;
    req.machine = std::move(*machine);
    auto version = text_member(body, member::kVersion, "version", kLabelMax);
    if (!version) return Error{version.error()};
    req.version = std::move(*version);
    auto mode = text_member(body, member::kMode, "mode", kLabelMax);
    if (!mode) return Error{mode.error()};
    req.mode = std::move(*mode);
    // When the member is absent, the default that `PlanRequest` gives the field stands.
    if (auto it = body.find(member::kTakesWork); it != body.end()) {
        if (!it->is_boolean()) return wrong(member::kTakesWork, "must be true or false");
        req.takes_work = it->get<bool>();
    }

    auto state_it = body.find(member::kState);
    if (state_it == body.end() || !state_it->is_object()) return wrong("state", "must be an object");
    const Json& state = *state_it;
    // A reference into `req`: what is written to `out` is part of the returned request.
    Json& out = req.situation;

    auto workspace = text_member(state, member::kWorkspace, "state.workspace", kPathMax);
    if (!workspace) return Error{workspace.error()};
    out[member::kWorkspace] = *workspace;
    for (const char* key : {member::kIdleSec, member::kNow}) {
        auto value = whole_member(state, key, std::string("state.") + key);
        if (!value) return Error{value.error()};
        // Unlike in the manifest, an absent number leaves no key here.
        if (!value->is_null()) out[key] = *value;
    }
    if (auto it = state.find(member::kManifest); it != state.end()) {
        auto manifest = read_manifest(*it);
        if (!manifest) return Error{manifest.error()};
        // Counts the list as sent, before the bound was applied, so a reader can tell that the
        // kept manifest is only a part.
        out["manifest_size"] = it->size();
        out[member::kManifest] = std::move(*manifest);
    }
    if (auto it = state.find(member::kGitLog); it != state.end()) {
        auto lines = read_git_log(*it);
        if (!lines) return Error{lines.error()};
        out[member::kGitLog] = std::move(*lines);
    }
    if (auto it = state.find(member::kFounderWords); it != state.end()) {
        auto words = read_words(*it);
        if (!words) return Error{words.error()};
        out[member::kFounderWords] = std::move(*words);
    }
    if (auto it = state.find(member::kFiles); it != state.end()) {
        auto files = read_files(*it);
        if (!files) return Error{files.error()};
        // File texts go beside the situation, not into it.
        req.files = std::move(*files);
    }
    if (auto it = state.find(member::kPendingPrompt); it != state.end()) {
        auto pending = read_pending(*it);
        if (!pending) return Error{pending.error()};
        out[member::kPendingPrompt] = std::move(*pending);
    }
    if (auto it = state.find(member::kLastOutcome); it != state.end()) {
        auto outcome = read_outcome(*it);
        if (!outcome) return Error{outcome.error()};
        // Copied before the move on the next line; the other way round, `last_outcome` would get
        // an emptied value.
        req.last_outcome = *outcome;
        out[member::kLastOutcome] = std::move(*outcome);
    }
    return req;
}

Result<LogBatch> read_log_batch(const Json& body) {
    auto machine = machine_member(body);
    if (!machine) return Error{machine.error()};
    LogBatch batch;
    batch.machine = std::move(*machine);
    auto it = body.find(team_wire::log_batch::kEvents);
    // The list must be there but may be empty, which gives a batch without events.
    if (it == body.end() || !it->is_array()) return wrong("events", "must be a list");
    batch.events.reserve(it->size());
    // One bad event refuses the whole batch, so a caller never gets part of one. The number of
    // events is not bounded here.
    for (const Json& event : *it) {
        if (!event.is_object()) return wrong("events", "must hold objects");
        LogEvent e;
        auto kind = text_member(event, team_wire::log_batch::kKind, "events[].kind", team_wire::kEventKindMax, true);
        if (!kind) return Error{kind.error()};
        auto summary =
            text_member(event, team_wire::log_batch::kSummary, "events[].summary", team_wire::kEventSummaryMax);
        if (!summary) return Error{summary.error()};
        auto payload =
            text_member(event, team_wire::log_batch::kPayload, "events[].payload", team_wire::kEventPayloadMax);
        if (!payload) return Error{payload.error()};
        auto content =
            text_member(event, team_wire::log_batch::kContent, "events[].content", team_wire::kEventContentMax);
        if (!content) return Error{content.error()};
        auto task_id = task_id_member(event, "events[].task_id");
        if (!task_id) return Error{task_id.error()};
        // The values go by position and the first four are all strings, so a swapped pair would
        // compile unnoticed; keep them in step with the fields of `LogEvent`.
        batch.events.push_back(
            LogEvent{std::move(*kind), std::move(*summary), std::move(*payload), std::move(*content), *task_id});
    }
    return batch;
}

// Only the machine name is read; other members of the body are ignored.
Result<std::string> read_link_start(const Json& body) { return machine_member(body); }

}  // namespace velto::teamserver
