#include "tools/server/plan_desk.h"

#include "tools/server/accounts.h"
#include "tools/server/machines.h"
#include "tools/server/secrets.h"

namespace velto::teamserver {
namespace {

// Waits that ended this long ago are forgotten.
constexpr std::uint64_t kPlanKeepSec = 3600;

Reply decide(Db& db, std::int64_t token_id, std::int64_t machine_id, std::uint64_t now, std::uint64_t lease_sec) {
    const auto account = account_of_token(db, token_id);
    Json answer = Json::object();
    if (account && !account->brand.empty()) answer["brand"] = account->brand;

    if (is_paused(db, machine_id)) {
        answer["paused"] = true;
        return Reply{200, answer};
    }
    if (!account) return Reply{200, Json{{"needs", "link"}}};
    if (account->brand.empty()) return Reply{200, Json{{"needs", "brand"}}};

    return_expired_leases(db, machine_id, now);
    if (auto task = next_task(db, machine_id)) {
        if (!task->need_files.empty() && !files_asked(db, task->id)) {
            // Asked once: the next request runs the task whether or not the files could be sent.
            mark_files_asked(db, task->id);
            answer["type"] = "need_files";
            answer["paths"] = task->need_files;
            return Reply{200, answer};
        }
        mark_delivered(db, task->id, now, lease_sec);
        answer["type"] = "prompt";
        answer["channel"] = task->channel;
        answer["title"] = task->title;
        answer["prompt"] = task->prompt;
        answer["task_id"] = task->id;
        return Reply{200, answer};
    }
    answer["type"] = "idle";
    return Reply{200, answer};
}

bool is_idle(const Reply& reply) { return reply.body.value("type", "") == "idle"; }

}  // namespace

Reply answer_plan(Db& db, std::int64_t token_id, const PlanRequest& req, std::uint64_t now,
                  const PlanTerms& terms) {
    const std::int64_t machine_id = touch_machine(db, token_id, req.machine, now);
    record_situation(db, machine_id, req);
    record_outcome(db, machine_id, req.last_outcome, now);
    // A new request replaces any wait still open: an abandoned poller must not take the next task.
    db.query("DELETE FROM plans WHERE machine_id = ? OR hold_until < ?")
        .with(machine_id, now > kPlanKeepSec ? now - kPlanKeepSec : 0)
        .run();

    Reply reply = decide(db, token_id, machine_id, now, terms.lease_sec);
    if (!is_idle(reply) || terms.hold_sec == 0) return reply;
    const std::string plan_id = random_hex(16);
    db.query("INSERT INTO plans(id, machine_id, created_at, hold_until) VALUES(?, ?, ?, ?)")
        .with(plan_id, machine_id, now, now + terms.hold_sec)
        .run();
    reply.body.erase("type");
    reply.body["plan_id"] = plan_id;
    return reply;
}

Reply answer_poll(Db& db, std::int64_t token_id, const std::string& plan_id, std::uint64_t now,
                  const PlanTerms& terms) {
    std::int64_t machine_id = 0;
    std::uint64_t hold_until = 0;
    {
        auto q = db.query(
            "SELECT p.machine_id, p.hold_until FROM plans p JOIN machines m ON m.id = p.machine_id "
            "WHERE p.id = ? AND m.token_id = ?");
        q.with(plan_id, token_id);
        if (!q.next()) return refusal(404, "unknown plan id");
        machine_id = q.integer(0);
        hold_until = static_cast<std::uint64_t>(q.integer(1));
    }
    db.query("UPDATE machines SET last_seen = ? WHERE id = ?").with(now, machine_id).run();
    Reply reply = decide(db, token_id, machine_id, now, terms.lease_sec);
    if (is_idle(reply) && now < hold_until) return Reply{200, Json{{"status", "pending"}}};
    db.query("DELETE FROM plans WHERE id = ?").with(plan_id).run();
    return reply;
}

}  // namespace velto::teamserver
