/*
 * Keeps the server's records of machines, the tasks queued for them and the events they log, as
 * plain functions over a database connection that both SQLite and PostgreSQL can serve. A task is
 * added as queued, picked by `next_task`, leased by `mark_delivered`, and then either finished
 * from what the machine reports or put back in the queue when its lease runs out. A run's end can
 * arrive as a log event and as the machine's repeated last outcome, so a fingerprint stored on the
 * machine row keeps one run from finishing two tasks. Functions that take `now` use the caller's
 * clock, and the lease arithmetic counts in seconds.
 */
#include "tools/server/machines.h"

#include <algorithm>

#include "common/utf8.h"

namespace velto::teamserver {
namespace {

constexpr std::size_t kMaxNeedFiles = 5;
// Counted in bytes, not characters. The error messages in `add_task` spell these limits out as
// digits, so a changed limit needs its message changed too.
constexpr std::size_t kTaskLabelMax = 200;
constexpr std::size_t kPromptMax = 200'000;

// Text that does not parse gives the fallback instead of an error, so one unreadable column does
// not stop a whole listing.
Json parse_stored(const std::string& text, Json fallback) {
    auto parsed = parse_json(text);
    return parsed ? *parsed : fallback;
}

// Keeps "has not happened" (NULL) apart from a stored time of 0.
std::optional<std::uint64_t> optional_time(const Query& q, int column) {
    if (q.is_null(column)) return std::nullopt;
    return static_cast<std::uint64_t>(q.integer(column));
}

// The column order is a contract with `read_machine`, which reads by position. Callers append
// their own WHERE or ORDER BY, hence the trailing space. The count covers queued tasks only, so a
// leased task is not in it.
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
    // Falls back to JSON null rather than an empty object, so a machine without a readable outcome
    // differs from one that reported an empty outcome.
    m.outcome = parse_stored(q.text(11), nullptr);
    m.queued = static_cast<int>(q.integer(12));
    return m;
}

// Read by position in `read_task`; a column added in the middle shifts each index after it there.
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
    // Entries that are not strings are skipped, so the list may come out shorter than the stored
    // one.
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

// A machine is identified by token and name together, so the same name under two tokens makes two
// rows. The upsert relies on a unique constraint over that pair; on a repeat visit only
// `last_seen` moves and `first_seen` keeps its value.
std::int64_t touch_machine(Db& db, std::int64_t token_id, const std::string& name, std::uint64_t now) {
    db.query("INSERT INTO machines(token_id, name, first_seen, last_seen) VALUES(?, ?, ?, ?) "
             "ON CONFLICT(token_id, name) DO UPDATE SET last_seen = excluded.last_seen")
        .with(token_id, name, now, now)
        .run();
    // Looked up by key because the statement above may have updated an existing row, in which case
    // there is no newly inserted id to use.
    auto q = db.query("SELECT id FROM machines WHERE token_id = ? AND name = ?");
    q.with(token_id, name);
    if (!q.next()) throw DbError("database: the machine just stored is missing");
    return q.integer(0);
}

void record_situation(Db& db, std::int64_t machine_id, const PlanRequest& req) {
    db.query("UPDATE machines SET version = ?, mode = ?, situation = ? WHERE id = ?")
        .with(req.version, req.mode, dump_compact(req.situation), machine_id)
        .run();
    // A request without files leaves the stored ones in place, so the last known files stay
    // visible.
    if (!req.files.empty())
        db.query("UPDATE machines SET files = ? WHERE id = ?").with(dump_compact(req.files), machine_id).run();
}

std::vector<MachineInfo> list_machines(Db& db) {
    // Names can repeat across tokens; the id as second key keeps their order stable.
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

// Accepts "#" followed by an id, or a name. A lone "#" is looked up as a name, while anything
// longer that starts with "#" is taken as an id and never tried as a name.
Result<MachineInfo> resolve_machine(Db& db, const std::string& ref) {
    if (ref.size() > 1 && ref[0] == '#') {
        std::int64_t id = 0;
        try {
            std::size_t used = 0;
            id = std::stoll(ref.substr(1), &used);
            // The whole rest must be the number: "#12" uses 2 of 2 characters and gives 12, while
            // "#12x" uses 2 of 3 and becomes 0. Id 0 stands for an unreadable reference and goes
            // through the same lookup as a real id.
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
    // An ambiguous name is refused rather than guessed; the message lists the candidates in the
    // form this function accepts, such as "#3, #7".
    if (found.size() > 1) {
        std::string ids;
        for (const auto& m : found) ids += (ids.empty() ? "#" : ", #") + std::to_string(m.id);
        return fail("more than one machine is named '" + ref + "'; name it by id: " + ids);
    }
    return found.front();
}

void set_paused(Db& db, std::int64_t machine_id, bool paused) {
    db.query("UPDATE machines SET paused = ? WHERE id = ?").with(paused, machine_id).run();
}

// An unknown machine counts as not paused.
bool is_paused(Db& db, std::int64_t machine_id) {
    auto q = db.query("SELECT paused FROM machines WHERE id = ?");
    q.with(machine_id);
    return q.next() && q.integer(0) != 0;
}

// All checks come before the insert, so a refused task leaves nothing in the database. Returns the
// new task's id.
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
        // Any ".." in the path is refused, not just a parent directory step: "a/../b" and
        // "notes..txt" both fail.
        if (path.empty() || path.find("..") != std::string::npos || !is_valid_utf8(path))
            return fail("a requested file is a path inside the workspace, without \"..\"");
        paths.push_back(path);
    }
    // An untitled task is stored as "work". The stored title matters later, because
    // `unfinished_task` matches a run to its task by title.
    return db
        .query("INSERT INTO tasks(machine_id, channel, title, prompt, need_files, status, created_at) "
               "VALUES(?, ?, ?, ?, ?, 'queued', ?) RETURNING id")
        .with(machine_id, task.channel, task.title.empty() ? std::string("work") : task.title, task.prompt,
              dump_compact(paths), now)
        .single_integer();
}

// Without a machine id the list covers all machines; without `with_finished` it holds only queued
// and delivered tasks.
std::vector<TaskInfo> list_tasks(Db& db, std::optional<std::int64_t> machine_id, bool with_finished,
                                 std::size_t limit) {
    // The numbered parameters let one value be used twice. The CAST gives PostgreSQL a type for a
    // parameter that is otherwise only tested for NULL.
    static const std::string sql =
        std::string(kTaskColumns) +
        "WHERE (CAST(?1 AS BIGINT) IS NULL OR k.machine_id = ?1) AND (?2 = 1 OR k.status IN ('queued', 'delivered')) "
        "ORDER BY k.id DESC LIMIT ?3";
    std::vector<TaskInfo> out;
    auto q = db.query(sql);
    q.bind(1, machine_id).bind(2, with_finished).bind(3, static_cast<std::int64_t>(limit));
    while (q.next()) out.push_back(read_task(q));
    // The query sorts downwards so that LIMIT keeps the newest tasks, and the result is then
    // turned to oldest first: of ids 1 to 5 with a limit of 3, it fetches 5, 4, 3 and returns 3,
    // 4, 5.
    std::reverse(out.begin(), out.end());
    return out;
}

Status cancel_task(Db& db, std::int64_t task_id, std::uint64_t now) {
    // The status test sits inside the UPDATE, so a task handed out in the meantime is not
    // cancelled. The SELECT below only finds the reason for the refusal.
    db.query("UPDATE tasks SET status = 'cancelled', finished_at = ? WHERE id = ? AND status = 'queued'")
        .with(now, task_id)
        .run();
    if (db.changes() == 1) return ok_status();
    auto q = db.query("SELECT status FROM tasks WHERE id = ?");
    q.with(task_id);
    if (!q.next()) return fail("there is no task " + std::to_string(task_id));
    return fail("task " + std::to_string(task_id) + " is " + q.text(0) + ", not queued");
}

// A lease that ends exactly at `now` counts as expired. `handed_out` is left as it is, which is
// how `unfinished_task` still recognises a returned task when a late report arrives.
std::size_t return_expired_leases(Db& db, std::optional<std::int64_t> machine_id, std::uint64_t now) {
    db.query("UPDATE tasks SET status = 'queued', lease_until = NULL "
             "WHERE status = 'delivered' AND lease_until <= ?2 AND (CAST(?1 AS BIGINT) IS NULL OR machine_id = ?1)")
        .bind(1, machine_id)
        .bind(2, now)
        .run();
    return static_cast<std::size_t>(db.changes());
}

// Only reads: the task stays queued until `mark_delivered` is called, which must happen in the
// same transaction for the row lock to cover both. Tasks with an expired lease show up here only
// after `return_expired_leases` has run.
std::optional<TaskInfo> next_task(Db& db, std::int64_t machine_id) {
    // Locked until the step ends; another process's step passes over it to the next task, so a
    // task is never handed out twice at once.
    static const std::string sql = std::string(kTaskColumns) +
                                   "WHERE k.machine_id = ? AND k.status = 'queued' ORDER BY k.id LIMIT 1";
    // `OF k` locks the task row alone, not the joined machine row. SQLite has no such clause and
    // gets the plain query.
    static const std::string locking = sql + " FOR UPDATE OF k SKIP LOCKED";
    auto q = db.query(db.dialect() == Dialect::Postgres ? locking : sql);
    q.with(machine_id);
    if (!q.next()) return std::nullopt;
    return read_task(q);
}

// Does not check the status itself, so pass the id that `next_task` just returned. With `now` 1000
// and a lease of 600 the task is held until 1600.
void mark_delivered(Db& db, std::int64_t task_id, std::uint64_t now, std::uint64_t lease_sec) {
    db.query("UPDATE tasks SET status = 'delivered', delivered_at = ?, lease_until = ?, handed_out = handed_out + 1 "
             "WHERE id = ?")
        .with(now, now + lease_sec, task_id)
        .run();
}

// The flag outlasts a lease: neither `mark_delivered` nor `return_expired_leases` clears it.
void mark_files_asked(Db& db, std::int64_t task_id) {
    db.query("UPDATE tasks SET files_asked = 1 WHERE id = ?").with(task_id).run();
}

bool files_asked(Db& db, std::int64_t task_id) {
    auto q = db.query("SELECT files_asked FROM tasks WHERE id = ?");
    q.with(task_id);
    return q.next() && q.integer(0) != 0;
}

namespace {

constexpr std::size_t kOutcomeSummaryMax = 800;

// What a run's report and the outcome the app keeps of it have in common.
std::string run_fingerprint(const std::string& title, bool ok, const std::string& summary) {
    // A JSON array keeps the borders between the fields, which plain joining would blur. Cutting
    // the summary lets a long report match an outcome that holds only its shortened text.
    return dump_compact(Json::array({title, ok, cut_bytes(summary, kOutcomeSummaryMax)}));
}

// The oldest task of the machine that was handed out and has not finished: leased, or back in the
// queue after its lease ran out (a late report still finishes it, so it does not run twice).
std::optional<std::int64_t> unfinished_task(Db& db, std::int64_t machine_id, const std::optional<std::string>& channel,
                                            const std::string& title) {
    // A NULL channel matches every channel. The `handed_out > 0` test keeps a queued task that was
    // never given out from being finished by another run with the same title.
    auto q = db.query(
        "SELECT id FROM tasks WHERE machine_id = ?1 AND title = ?2 AND (CAST(?3 AS TEXT) IS NULL OR channel = ?3) "
        "AND (status = 'delivered' OR (status = 'queued' AND handed_out > 0)) ORDER BY id LIMIT 1");
    q.bind(1, machine_id).bind(2, title);
    if (channel) q.bind(3, *channel);
    else q.bind_null(3);
    if (!q.next()) return std::nullopt;
    return q.integer(0);
}

// Overwrites whatever state the task is in; both callers pass an id that `unfinished_task` has
// just returned.
void finish_task(Db& db, std::int64_t task_id, bool ok, std::uint64_t finished_at, const std::string& summary) {
    db.query("UPDATE tasks SET status = ?, finished_at = ?, summary = ?, lease_until = NULL WHERE id = ?")
        .with(ok ? "done" : "failed", finished_at, cut_bytes(summary, kOutcomeSummaryMax), task_id)
        .run();
}

}  // namespace

// Stores a newly seen outcome and finishes the matching task, unless the run's own event did so
// already. For that, `record_reported_runs` has to handle the event before the outcome is handled
// here.
void record_outcome(Db& db, std::int64_t machine_id, const Json& outcome, std::uint64_t now) {
    if (!outcome.is_object()) return;
    const std::string text = dump_compact(outcome);
    std::string reported;
    {
        auto q = db.query("SELECT outcome, log_outcome FROM machines WHERE id = ?");
        q.with(machine_id);
        // The app repeats its last outcome with every request; only a new one counts.
        if (!q.next() || q.text(0) == text) return;
        reported = q.text(1);
    }
    // Clearing `log_outcome` uses the fingerprint up. Left in place, it could also swallow a later
    // run with the same title, result and summary.
    db.query("UPDATE machines SET outcome = ?, log_outcome = '' WHERE id = ?").with(text, machine_id).run();
    const std::string title = text_or(outcome, "title");
    const bool ok = outcome.value("ok", false);
    const std::string summary = text_or(outcome, "summary");
    // The run's own report (its work-done or work-failed event) already finished its task.
    if (!reported.empty() && reported == run_fingerprint(title, ok, summary)) return;
    const auto task_id = unfinished_task(db, machine_id, text_or(outcome, "channel"), title);
    if (!task_id) return;
    // The machine's own finish time is used only when it is a non-negative whole number; otherwise
    // the time of this request stands in.
    const auto finished = outcome.find("finished_at");
    const std::uint64_t at =
        finished != outcome.end() && finished->is_number_unsigned() ? finished->get<std::uint64_t>() : now;
    finish_task(db, *task_id, ok, at, summary);
}

void record_reported_runs(Db& db, std::int64_t machine_id, const std::vector<LogEvent>& events, std::uint64_t now) {
    for (const auto& e : events) {
        if (e.kind != "work-done" && e.kind != "work-failed") continue;
        // The fingerprint is written even when no task matches, and each run event replaces the
        // one before, so after a batch the last run's fingerprint remains.
        const bool ok = e.kind == "work-done";
        // The event names the run by its title (payload); its summary is the outcome's text.
        db.query("UPDATE machines SET log_outcome = ? WHERE id = ?")
            .with(run_fingerprint(e.payload, ok, e.summary), machine_id)
            .run();
        // Events carry no channel, so the title alone picks the task, oldest first.
        if (const auto task_id = unfinished_task(db, machine_id, std::nullopt, e.payload))
            finish_task(db, *task_id, ok, now, e.summary);
    }
}

namespace {
// PostgreSQL's text holds no NUL character; it is kept visible as U+FFFD (as every bound text is).
std::string without_nul(const std::string& text) {
    if (text.find('\0') == std::string::npos) return text;
    std::string out;
    for (char c : text) {
        // Each NUL becomes three bytes, so the result can be longer than the input.
        if (c == '\0') out += "\xEF\xBF\xBD";
        else out += c;
    }
    return out;
}
}  // namespace

void store_events(Db& db, std::int64_t machine_id, const std::vector<LogEvent>& events, std::uint64_t now) {
    if (events.empty()) return;
    if (db.dialect() == Dialect::Postgres) {
        // One statement for the whole batch: a round trip to the database server per event would be
        // most of the request's time.
        Json rows = Json::array();
        // The replacement must happen before the JSON is built: the dump would write a NUL as an
        // escape sequence, which PostgreSQL cannot turn into text when it unpacks the rows.
        for (const auto& e : events)
            rows.push_back(Json{{"k", without_nul(e.kind)}, {"s", without_nul(e.summary)},
                                {"p", without_nul(e.payload)}, {"c", without_nul(e.content)}});
        // WITH ORDINALITY numbers the array's entries and the ORDER BY inserts them in that order,
        // so ids follow the order of the events. All events of a batch share one time, and
        // `list_events` sorts by id.
        db.query("INSERT INTO events(machine_id, at, kind, summary, payload, content) "
                 "SELECT ?, ?, r.k, r.s, r.p, r.c FROM ROWS FROM (json_to_recordset(CAST(? AS JSON)) "
                 "AS (k TEXT, s TEXT, p TEXT, c TEXT)) WITH ORDINALITY AS r(k, s, p, c, n) ORDER BY r.n")
            .with(machine_id, now, dump_compact(rows))
            .run();
        return;
    }
    for (const auto& e : events)
        db.query("INSERT INTO events(machine_id, at, kind, summary, payload, content) VALUES(?, ?, ?, ?, ?, ?)")
            .with(machine_id, now, e.kind, e.summary, e.payload, e.content)
            .run();
}

// Returns the newest `limit` events that match, oldest first. An empty `kind` matches all kinds.
std::vector<EventInfo> list_events(Db& db, std::optional<std::int64_t> machine_id, const std::string& kind,
                                   std::size_t limit) {
    std::vector<EventInfo> out;
    auto q = db.query(
        "SELECT e.id, m.name, e.at, e.kind, e.summary, e.payload, e.content FROM events e "
        "JOIN machines m ON m.id = e.machine_id "
        "WHERE (CAST(?1 AS BIGINT) IS NULL OR e.machine_id = ?1) AND (?2 = '' OR e.kind = ?2) "
        "ORDER BY e.id DESC LIMIT ?3");
    q.bind(1, machine_id).bind(2, kind).bind(3, static_cast<std::int64_t>(limit));
    // The fields are filled by position, so the SELECT's columns and the members of `EventInfo`
    // must stay in the same order.
    while (q.next())
        out.push_back(EventInfo{q.integer(0), q.text(1), static_cast<std::uint64_t>(q.integer(2)), q.text(3),
                                q.text(4), q.text(5), q.text(6)});
    std::reverse(out.begin(), out.end());
    return out;
}

std::int64_t count_events(Db& db) {
    auto q = db.query("SELECT COUNT(*) FROM events");
    return q.next() ? q.integer(0) : 0;
}

}  // namespace velto::teamserver
