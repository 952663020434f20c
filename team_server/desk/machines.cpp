/*
 * Keeps the machines, their tasks and their event log in the database. A visit creates or
 * refreshes the machine's row and returns the stored state that record_outcome later compares
 * against. A task starts queued, is leased by hand_out, and ends as done, failed or cancelled; a
 * lease that runs out makes it available again. A run can be reported twice, as a log event and as
 * the machine's last outcome, so both paths end in finish_reported and share a fingerprint in
 * log_outcome that stops the second from finishing another task.
 */
#include "team_server/desk/machines.h"

#include <algorithm>

#include "common/utf8.h"
#include "team_server/store/changes.h"
#include "team_wire/event_kinds.h"

namespace velto::teamserver {
namespace {

// The refusal messages in add_task spell these limits out as numbers, so a change here needs the
// same change there. The two text limits count bytes, not characters.
constexpr std::size_t kMaxNeedFiles = 5;
constexpr std::size_t kTaskLabelMax = 200;
constexpr std::size_t kPromptMax = 200'000;

// Text that does not parse gives the fallback, so one bad column does not make a whole listing
// fail.
Json parse_stored(const std::string& text, Json fallback) {
    auto parsed = parse_json(text);
    return parsed ? *parsed : fallback;
}

// Keeps NULL apart from 0: a task that was never delivered has no time at all.
std::optional<std::uint64_t> optional_time(const Query& q, int column) {
    if (q.is_null(column)) return std::nullopt;
    return static_cast<std::uint64_t>(q.integer(column));
}

// read_machine reads these columns by position, so both must change together. The text stops
// before WHERE and ends in a space, so that callers can append their own condition or order. The
// count takes in queued tasks only, not those out on a lease.
constexpr const char* kMachineColumns =
    "SELECT m.id, m.token_id, t.label, m.name, m.first_seen, m.last_seen, m.version, m.mode, m.paused, "
    "m.situation, m.files, m.outcome, "
    "(SELECT COUNT(*) FROM tasks k WHERE k.machine_id = m.id AND k.status = 'queued') "
    "FROM machines m JOIN tokens t ON t.id = m.token_id ";

MachineInfo read_machine(const Query& q) {
    MachineInfo m;
    m.id = q.integer(0);
    m.token_id = q.integer(1);
    m.token_label = q.text(2);
    m.name = q.text(3);
    m.first_seen = static_cast<std::uint64_t>(q.integer(4));
    m.last_seen = static_cast<std::uint64_t>(q.integer(5));
    m.version = q.text(6);
    m.mode = q.text(7);
    m.paused = q.integer(8) != 0;
    m.situation = parse_stored(q.text(9), Json::object());
    m.files = parse_stored(q.text(10), Json::object());
    // The fallback is JSON null rather than an empty object, so a machine without a readable
    // outcome stays distinct from one that reported an empty object.
    m.outcome = parse_stored(q.text(11), nullptr);
    m.queued = static_cast<int>(q.integer(12));
    return m;
}

// read_task depends on this column order, from 0 for the id to 13 for handed_out.
constexpr const char* kTaskColumns =
    "SELECT k.id, k.machine_id, m.name, k.channel, k.title, k.prompt, k.need_files, k.status, "
    "k.created_at, k.delivered_at, k.finished_at, k.summary, k.lease_until, k.handed_out "
    "FROM tasks k JOIN machines m ON m.id = k.machine_id ";

TaskInfo read_task(const Query& q) {
    TaskInfo t;
    t.id = q.integer(0);
    t.machine_id = q.integer(1);
    t.machine = q.text(2);
    t.channel = q.text(3);
    t.title = q.text(4);
    t.prompt = q.text(5);
    for (const Json& p : parse_stored(q.text(6), Json::array()))
        if (p.is_string()) t.need_files.push_back(p.get<std::string>());
    t.status = q.text(7);
    t.created_at = static_cast<std::uint64_t>(q.integer(8));
    t.delivered_at = optional_time(q, 9);
    t.finished_at = optional_time(q, 10);
    t.summary = q.text(11);
    t.lease_until = optional_time(q, 12);
    t.handed_out = static_cast<int>(q.integer(13));
    return t;
}

}  // namespace

namespace {

// The visit's columns: what the plan desk needs to decide, without another statement.
constexpr const char* kVisitReturning =
    " RETURNING id, paused, outcome, log_outcome, (SELECT account_id FROM tokens WHERE id = ?1), "
    "(SELECT a.brand FROM tokens t JOIN accounts a ON a.id = t.account_id WHERE t.id = ?1)";

MachineVisit read_visit(const Query& q) {
    MachineVisit v;
    v.id = q.integer(0);
    v.paused = q.integer(1) != 0;
    v.outcome = q.text(2);
    v.log_outcome = q.text(3);
    // A token counts as linked when its account_id is not NULL.
    v.linked = !q.is_null(4);
    v.brand = q.text(5);
    return v;
}

}  // namespace

// Inserts the machine or updates the row with the same token and name, in one statement. The
// insert selects from tokens, so a missing or revoked token yields no row, RETURNING gives nothing
// and the result is nullopt. On a conflict first_seen is left alone and last_seen moves to now.
// Without a plan, the version, mode, situation and files stay as stored.
std::optional<MachineVisit> visit_machine(Db& db, std::int64_t token_id, const std::string& name, std::uint64_t now,
                                          const PlanRequest* plan) {
    // The token is checked here too, in the request's own transaction: one revoked a moment ago
    // records nothing.
    static const std::string visit =
        std::string(
            "INSERT INTO machines(token_id, name, first_seen, last_seen) "
            "SELECT id, CAST(?2 AS TEXT), CAST(?3 AS BIGINT), CAST(?3 AS BIGINT) FROM tokens "
            "WHERE id = ?1 AND revoked = 0 "
            "ON CONFLICT(token_id, name) DO UPDATE SET last_seen = excluded.last_seen") +
        kVisitReturning;
    static const std::string plan_visit =
        std::string(
            "INSERT INTO machines(token_id, name, first_seen, last_seen, version, mode, situation, files) "
            "SELECT id, CAST(?2 AS TEXT), CAST(?3 AS BIGINT), CAST(?3 AS BIGINT), CAST(?4 AS TEXT), "
            "CAST(?5 AS TEXT), CAST(?6 AS TEXT), CAST(?7 AS TEXT) FROM tokens WHERE id = ?1 AND revoked = 0 "
            "ON CONFLICT(token_id, name) DO UPDATE SET last_seen = excluded.last_seen, "
            "version = excluded.version, mode = excluded.mode, situation = excluded.situation, "
            "files = CASE WHEN ?8 = 1 THEN excluded.files ELSE machines.files END") +
        kVisitReturning;
    // Both statements give ?1 to ?3 the same meaning; ?4 to ?8 exist only in the plan's statement
    // and are bound only for it.
    auto q = db.query(plan ? plan_visit : visit);
    q.bind(1, token_id).bind(2, name).bind(3, now);
    if (plan) {
        // A plan without files leaves the stored ones in place: ?8 is then 0 and the CASE picks
        // machines.files. The "{}" bound below therefore lands only in a newly inserted row.
        const bool files = !plan->files.empty();
        q.bind(4, plan->version).bind(5, plan->mode).bind(6, dump_compact(plan->situation));
        q.bind(7, files ? dump_compact(plan->files) : std::string("{}")).bind(8, files);
    }
    if (!q.next()) return std::nullopt;
    return read_visit(q);
}

// For callers that need just the id and treat a dead token as an error: where visit_machine
// returns nullopt, this throws DbError.
std::int64_t touch_machine(Db& db, std::int64_t token_id, const std::string& name, std::uint64_t now) {
    const auto visit = visit_machine(db, token_id, name, now);
    if (!visit) throw DbError("database: no live token " + std::to_string(token_id));
    return visit->id;
}

std::vector<MachineInfo> list_machines(Db& db) {
    // Names are unique only within one token, so the id settles the order of machines that share a
    // name.
    static const std::string sql = std::string(kMachineColumns) + "ORDER BY m.name, m.id";
    std::vector<MachineInfo> out;
    auto q = db.query(sql);
    while (q.next()) out.push_back(read_machine(q));
    return out;
}

std::optional<MachineInfo> machine_by_id(Db& db, std::int64_t id) {
    static const std::string sql = std::string(kMachineColumns) + "WHERE m.id = ?";
    auto q = db.query(sql);
    q.with(id);
    if (!q.next()) return std::nullopt;
    return read_machine(q);
}

// Accepts "#12" as an id and other text as a name. A lone "#" is looked up as a name, and a name
// shared by several machines is refused rather than guessed.
Result<MachineInfo> resolve_machine(Db& db, const std::string& ref) {
    if (ref.size() > 1 && ref[0] == '#') {
        std::int64_t id = 0;
        try {
            std::size_t used = 0;
            id = std::stoll(ref.substr(1), &used);
            // stoll stops at the first character that is not a digit, so the whole text must have
            // been used: for "#12x" it uses 2 of 3 characters and the id drops to 0. Text without
            // a number, or one too large, throws and also ends at 0. The lookup then relies on no
            // machine having id 0.
            if (used != ref.size() - 1) id = 0;
        } catch (const std::exception&) {
            id = 0;
        }
        if (auto m = machine_by_id(db, id)) return *m;
        return fail("there is no machine " + ref);
    }
    static const std::string sql = std::string(kMachineColumns) + "WHERE m.name = ? ORDER BY m.id";
    auto q = db.query(sql);
    q.with(ref);
    std::vector<MachineInfo> found;
    while (q.next()) found.push_back(read_machine(q));
    if (found.empty()) return fail("no machine named '" + ref + "' has reached the server yet");
    // Two tokens may each have a machine of this name. The message lists their ids in the form
    // this function accepts, such as "#3, #7".
    if (found.size() > 1) {
        std::string ids;
        for (const auto& m : found) ids += (ids.empty() ? "#" : ", #") + std::to_string(m.id);
        return fail("more than one machine is named '" + ref + "'; name it by id: " + ids);
    }
    return found.front();
}

// The change is noted after the update, as in add_task. An unknown id updates no row and is not
// reported.
void set_paused(Db& db, std::int64_t machine_id, bool paused) {
    db.query("UPDATE machines SET paused = ? WHERE id = ?").with(paused, machine_id).run();
    note_machine_changed(db, machine_id);
}

// An unknown machine counts as not paused.
bool is_paused(Db& db, std::int64_t machine_id) {
    auto q = db.query("SELECT paused FROM machines WHERE id = ?");
    q.with(machine_id);
    return q.next() && q.integer(0) != 0;
}

// Checks everything before the insert, so a refused task leaves no row behind. Returns the new
// task's id.
Result<std::int64_t> add_task(Db& db, std::int64_t machine_id, const NewTask& task, std::uint64_t now) {
    if (!has_non_space(task.prompt)) return fail("a task needs a prompt");
    if (task.prompt.size() > kPromptMax) return fail("a prompt is at most 200000 bytes long");
    if (!is_valid_utf8(task.prompt) || !is_valid_utf8(task.title) || !is_valid_utf8(task.channel))
        return fail("a task's texts must be UTF-8");
    if (task.channel.empty() || task.channel.size() > kTaskLabelMax)
        return fail("a task's channel is 1 to 200 bytes long");
    if (task.title.size() > kTaskLabelMax) return fail("a task's title is at most 200 bytes long");
    if (task.need_files.size() > kMaxNeedFiles) return fail("a task may ask for at most 5 files");
    Json paths = Json::array();
    for (const auto& path : task.need_files) {
        // Two dots are refused anywhere in the path, so a name such as "a..b" is turned down as
        // well.
        if (path.empty() || path.find("..") != std::string::npos || !is_valid_utf8(path))
            return fail("a requested file is a path inside the workspace, without \"..\"");
        paths.push_back(path);
    }
    // No requested files are stored as the text "[]", which hand_out compares literally to tell
    // whether files must be asked for first; another spelling of the empty list would break that.
    // An empty title is stored as "work".
    const std::int64_t id =
        db.query(
              "INSERT INTO tasks(machine_id, channel, title, prompt, need_files, status, created_at) "
              "VALUES(?, ?, ?, ?, ?, 'queued', ?) RETURNING id")
            .with(machine_id, task.channel, task.title.empty() ? std::string("work") : task.title, task.prompt,
                  dump_compact(paths), now)
            .single_integer();
    // The machine's held request takes it the moment this step commits.
    note_machine_changed(db, machine_id);
    return id;
}

// Without a machine id it lists the tasks of all machines; without with_finished it keeps only
// queued and delivered ones.
std::vector<TaskInfo> list_tasks(Db& db, std::optional<std::int64_t> machine_id, bool with_finished,
                                 std::size_t limit) {
    // The cast gives the parameter a type, which PostgreSQL cannot infer from IS NULL alone.
    static const std::string sql =
        std::string(kTaskColumns) +
        "WHERE (CAST(?1 AS BIGINT) IS NULL OR k.machine_id = ?1) AND (?2 = 1 OR k.status IN ('queued', 'delivered')) "
        "ORDER BY k.id DESC LIMIT ?3";
    std::vector<TaskInfo> out;
    auto q = db.query(sql);
    q.bind(1, machine_id).bind(2, with_finished).bind(3, static_cast<std::int64_t>(limit));
    while (q.next()) out.push_back(read_task(q));
    // The query takes the newest rows so that the limit drops the oldest, and this puts them back
    // in ascending order: with ids 1 to 5 and a limit of 3 it reads 5, 4, 3 and returns 3, 4, 5.
    std::reverse(out.begin(), out.end());
    return out;
}

// The status condition inside the UPDATE is the check itself, so no state can change between
// looking and cancelling. A delivered task is refused, but one whose lease ran out and that was
// put back in the queue can be cancelled.
Status cancel_task(Db& db, std::int64_t task_id, std::uint64_t now) {
    db.query("UPDATE tasks SET status = 'cancelled', finished_at = ? WHERE id = ? AND status = 'queued'")
        .with(now, task_id)
        .run();
    // The count belongs to the UPDATE just run, so no other statement may come between. The SELECT
    // below only finds the reason for the refusal.
    if (db.changes() == 1) return ok_status();
    auto q = db.query("SELECT status FROM tasks WHERE id = ?");
    q.with(task_id);
    if (!q.next()) return fail("there is no task " + std::to_string(task_id));
    return fail("task " + std::to_string(task_id) + " is " + q.text(0) + ", not queued");
}

// A lease ending exactly now has expired. handed_out keeps its count, because finish_reported uses
// it to accept a late report for a task that is back in the queue.
std::size_t return_expired_leases(Db& db, std::optional<std::int64_t> machine_id, std::uint64_t now) {
    db.query(
          "UPDATE tasks SET status = 'queued', lease_until = NULL "
          "WHERE status = 'delivered' AND lease_until <= ?2 AND (CAST(?1 AS BIGINT) IS NULL OR machine_id = ?1)")
        .bind(1, machine_id)
        .bind(2, now)
        .run();
    return static_cast<std::size_t>(db.changes());
}

// Picks the machine's oldest task that is queued or has an expired lease, and updates it in the
// same statement. The CASE tests see files_asked as it was before the update. For a task needing
// ["a.txt"], the first call sets files_asked to 1 and returns it still queued; the second marks it
// delivered, sets the lease and raises handed_out from 0 to 1.
std::optional<HandOut> hand_out(Db& db, std::int64_t machine_id, std::uint64_t now, std::uint64_t lease_sec) {
    // A task with files still to ask for is only marked as asked; the next request runs it.
    static const std::string sql =
        "UPDATE tasks SET files_asked = 1, "
        "status = CASE WHEN files_asked = 0 AND need_files <> '[]' THEN status ELSE 'delivered' END, "
        "delivered_at = CASE WHEN files_asked = 0 AND need_files <> '[]' THEN delivered_at ELSE ?2 END, "
        "lease_until = CASE WHEN files_asked = 0 AND need_files <> '[]' THEN lease_until ELSE ?3 END, "
        "handed_out = CASE WHEN files_asked = 0 AND need_files <> '[]' THEN handed_out ELSE handed_out + 1 END "
        "WHERE id = (SELECT id FROM tasks WHERE machine_id = ?1 "
        "AND (status = 'queued' OR (status = 'delivered' AND lease_until <= ?2)) ORDER BY id LIMIT 1{lock}) "
        "RETURNING id, channel, title, prompt, need_files, status";
    // Locked until the step ends; another process's step passes over it to the next task.
    static const std::string plain = std::string(sql).replace(sql.find("{lock}"), 6, "");
    static const std::string locking = std::string(sql).replace(sql.find("{lock}"), 6, " FOR UPDATE SKIP LOCKED");
    // The locking clause is PostgreSQL syntax, so another dialect gets the text with the marker
    // simply removed.
    auto q = db.query(db.dialect() == Dialect::Postgres ? locking : plain);
    // Called at 1000 with a lease of 60 seconds, this stores 1060, and from 1060 on the task may
    // be handed out again.
    q.with(machine_id, now, now + lease_sec);
    if (!q.next()) return std::nullopt;
    HandOut task;
    task.id = q.integer(0);
    task.channel = q.text(1);
    task.title = q.text(2);
    task.prompt = q.text(3);
    for (const Json& p : parse_stored(q.text(4), Json::array()))
        if (p.is_string()) task.need_files.push_back(p.get<std::string>());
    // False means that this call only asked for the files: no lease was started, and the task
    // comes up again at the next call.
    task.delivered = q.text(5) == "delivered";
    return task;
}

namespace {

// Applies both to the fingerprint and to the summary stored with the task, so two reports that
// differ only beyond this length count as the same run.
constexpr std::size_t kOutcomeSummaryMax = 800;

// What a run's report and the outcome the app keeps of it have in common.
std::string run_fingerprint(const std::string& title, bool ok, const std::string& summary,
                            std::optional<std::int64_t> task_id) {
    // A JSON array keeps the fields apart whatever characters they hold, as in
    // ["Build",true,"ok",12]. The id is added only when known, so a report with an id never
    // matches one without.
    Json print = Json::array({title, ok, cut_bytes(summary, kOutcomeSummaryMax)});
    if (task_id) print.push_back(*task_id);
    return dump_compact(print);
}

// Finishes the task a run's report names: by its id, or (reports of apps before task ids) the
// oldest task of the machine with that title that was handed out and has not finished. Either way
// only a task handed out and unfinished: leased, or back in the queue after its lease ran out (a late
// report still finishes it, so it does not run twice).
void finish_reported(Db& db, std::int64_t machine_id, std::optional<std::int64_t> task_id,
                     const std::optional<std::string>& channel, const std::string& title, bool ok,
                     std::uint64_t finished_at, const std::string& summary) {
    const std::string status = ok ? "done" : "failed";
    const std::string kept = cut_bytes(summary, kOutcomeSummaryMax);
    // With an id, the title and channel play no part. The machine id still must match, so a report
    // cannot finish a task of another machine.
    if (task_id) {
        db.query(
              "UPDATE tasks SET status = ?, finished_at = ?, summary = ?, lease_until = NULL "
              "WHERE id = ? AND machine_id = ? AND (status = 'delivered' OR (status = 'queued' AND handed_out > 0))")
            .with(status, finished_at, kept, *task_id, machine_id)
            .run_later();
        return;
    }
    // LIMIT 1 finishes a single task per report, so of two tasks with the same title the one with
    // the lower id goes first and the other waits for its own report.
    auto q = db.query(
        "UPDATE tasks SET status = ?1, finished_at = ?2, summary = ?3, lease_until = NULL "
        "WHERE id = (SELECT id FROM tasks WHERE machine_id = ?4 AND title = ?5 "
        "AND (CAST(?6 AS TEXT) IS NULL OR channel = ?6) "
        "AND (status = 'delivered' OR (status = 'queued' AND handed_out > 0)) ORDER BY id LIMIT 1)");
    q.bind(1, status).bind(2, finished_at).bind(3, kept).bind(4, machine_id).bind(5, title);
    // A NULL channel switches the channel condition off, as for log events, which are passed on
    // without one.
    if (channel) q.bind(6, *channel);
    else q.bind_null(6);
    q.run_later();
}

// A missing or non-integer id gives nullopt, which sends finish_reported to its search by title.
std::optional<std::int64_t> outcome_task_id(const Json& outcome) {
    const auto it = outcome.find("task_id");
    if (it == outcome.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

// Works on the state that visit_machine read, so the visit has to come first. Anything but a JSON
// object is ignored.
void record_outcome(Db& db, const MachineVisit& machine, const Json& outcome, std::uint64_t now) {
    if (!outcome.is_object()) return;
    const std::string text = dump_compact(outcome);
    // The app repeats its last outcome with every request; only a new one counts.
    if (machine.outcome == text) return;
    // Clearing log_outcome lets a stored fingerprint answer for one new outcome only. The check
    // further down is unaffected, since it reads the copy held in the visit.
    db.query("UPDATE machines SET outcome = ?, log_outcome = '' WHERE id = ?").with(text, machine.id).run_later();
    const std::string title = text_or(outcome, "title");
    const bool ok = outcome.value("ok", false);
    const std::string summary = text_or(outcome, "summary");
    const auto task_id = outcome_task_id(outcome);
    // The run's own report (its work-done or work-failed event) already finished its task.
    if (!machine.log_outcome.empty() && machine.log_outcome == run_fingerprint(title, ok, summary, task_id)) return;
    const auto finished = outcome.find("finished_at");
    // A missing, negative or fractional finish time is replaced by the time of this request.
    const std::uint64_t at =
        finished != outcome.end() && finished->is_number_unsigned() ? finished->get<std::uint64_t>() : now;
    finish_reported(db, machine.id, task_id, text_or(outcome, "channel"), title, ok, at, summary);
}

// Handles only the two kinds that end a run. Each such event overwrites log_outcome, so after a
// batch with several runs the fingerprint of the last one remains for record_outcome to compare.
void record_reported_runs(Db& db, std::int64_t machine_id, const std::vector<LogEvent>& events, std::uint64_t now) {
    for (const auto& e : events) {
        if (e.kind != team_wire::kWorkDone && e.kind != team_wire::kWorkFailed) continue;
        const bool ok = e.kind == team_wire::kWorkDone;
        // The event names the run by its task id, and by its title (payload); its summary is the outcome's text.
        db.query("UPDATE machines SET log_outcome = ? WHERE id = ?")
            .with(run_fingerprint(e.payload, ok, e.summary, e.task_id), machine_id)
            .run_later();
        // The finish time is the server's now, and no channel is given, so a report without a task
        // id matches its title in any channel.
        finish_reported(db, machine_id, e.task_id, std::nullopt, e.payload, ok, now, e.summary);
    }
}

namespace {
// PostgreSQL's text holds no NUL character; it is kept visible as U+FFFD (as every bound text is).
std::string without_nul(const std::string& text) {
    // Text without a NUL is returned unchanged. Otherwise each NUL byte becomes three bytes, so
    // "a", NUL, "b" grows from 3 bytes to 5.
    if (text.find('\0') == std::string::npos) return text;
    std::string out;
    for (char c : text) {
        if (c == '\0') out += "\xEF\xBF\xBD";
        else out += c;
    }
    return out;
}
}  // namespace

// All events of one call get the same time, so only their ids keep the order in which they
// happened.
void store_events(Db& db, std::int64_t machine_id, const std::vector<LogEvent>& events, std::uint64_t now) {
    if (events.empty()) return;
    if (db.dialect() == Dialect::Postgres) {
        // One statement for the whole batch: a round trip to the database server per event would be
        // most of the request's time.
        Json rows = Json::array();
        // NULs are replaced before the JSON is built: there they would turn into an escape that
        // PostgreSQL cannot convert to text. The short keys must match the column names in the
        // statement below.
        for (const auto& e : events)
            rows.push_back(Json{{"k", without_nul(e.kind)},
                                {"s", without_nul(e.summary)},
                                {"p", without_nul(e.payload)},
                                {"c", without_nul(e.content)}});
        // The ordinality column numbers the array's elements, and sorting by it inserts the events
        // in the order they came, which list_events relies on when it sorts by id.
        db.query(
              "INSERT INTO events(machine_id, at, kind, summary, payload, content) "
              "SELECT ?, ?, r.k, r.s, r.p, r.c FROM ROWS FROM (json_to_recordset(CAST(? AS JSON)) "
              "AS (k TEXT, s TEXT, p TEXT, c TEXT)) WITH ORDINALITY AS r(k, s, p, c, n) ORDER BY r.n")
            .with(machine_id, now, dump_compact(rows))
            .run_later();
        return;
    }
    for (const auto& e : events)
        db.query("INSERT INTO events(machine_id, at, kind, summary, payload, content) VALUES(?, ?, ?, ?, ?, ?)")
            .with(machine_id, now, e.kind, e.summary, e.payload, e.content)
            .run();
}

// An empty kind means every kind, and no machine id means every machine.
std::vector<EventInfo> list_events(Db& db, std::optional<std::int64_t> machine_id, const std::string& kind,
                                   std::size_t limit) {
    std::vector<EventInfo> out;
    auto q = db.query(
        "SELECT e.id, m.name, e.at, e.kind, e.summary, e.payload, e.content FROM events e "
        "JOIN machines m ON m.id = e.machine_id "
        "WHERE (CAST(?1 AS BIGINT) IS NULL OR e.machine_id = ?1) AND (?2 = '' OR e.kind = ?2) "
        "ORDER BY e.id DESC LIMIT ?3");
    q.bind(1, machine_id).bind(2, kind).bind(3, static_cast<std::int64_t>(limit));
    // The values are placed by position, so the SELECT's columns and the fields of EventInfo must
    // keep the same order.
    while (q.next())
        out.push_back(EventInfo{q.integer(0), q.text(1), static_cast<std::uint64_t>(q.integer(2)), q.text(3), q.text(4),
                                q.text(5), q.text(6)});
    // As in list_tasks, the newest rows are selected and then returned oldest first.
    std::reverse(out.begin(), out.end());
    return out;
}

std::int64_t count_events(Db& db) {
    auto q = db.query("SELECT COUNT(*) FROM events");
    return q.next() ? q.integer(0) : 0;
}

}  // namespace velto::teamserver
