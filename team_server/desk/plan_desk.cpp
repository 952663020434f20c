#include "team_server/desk/plan_desk.h"

#include <algorithm>

#include "team_server/accounts/accounts.h"
#include "team_server/accounts/secrets.h"
#include "team_server/desk/machines.h"
#include "team_wire/plan_answer.h"

namespace velto::teamserver {
namespace {

// Waits that ended this long ago are forgotten.
constexpr std::uint64_t kPlanKeepSec = 3600;

namespace answer_member = team_wire::plan_answer;

Reply decide(Db& db, const MachineVisit& machine, bool takes_work, std::uint64_t now, std::uint64_t lease_sec) {
    using namespace team_wire::plan_answer;
    Json answer = Json::object();
    if (machine.linked && !machine.brand.empty()) answer[kBrand] = machine.brand;

    if (machine.paused) {
        answer[kPaused] = true;
        return Reply{200, answer};
    }
    if (!machine.linked) return Reply{200, Json{{kNeeds, kNeedsLink}}};
    if (machine.brand.empty()) return Reply{200, Json{{kNeeds, kNeedsBrand}}};

    // An app that cannot run a task now is handed none: it would only fail it.
    if (auto task = takes_work ? hand_out(db, machine.id, now, lease_sec) : std::nullopt) {
        if (!task->delivered) {
            // Asked once: the next request runs the task whether or not the files could be sent.
            answer[kType] = kNeedFiles;
            answer[kPaths] = task->need_files;
            return Reply{200, answer};
        }
        answer[kType] = kPrompt;
        answer[kChannel] = task->channel;
        answer[kTitle] = task->title;
        answer[kPromptText] = task->prompt;
        // The app sends it back with its report of the run, which then finishes this very task.
        answer[kTaskId] = task->id;
        return Reply{200, answer};
    }
    answer[kType] = kIdle;
    return Reply{200, answer};
}

bool is_idle(const Reply& reply) {
    return reply.body.value(answer_member::kType, "") == std::string(answer_member::kIdle);
}

Reply revoked() { return refusal(401, "missing or unknown token"); }

constexpr const char* kPollLookup =
    "SELECT m.id, m.paused, m.outcome, m.log_outcome, t.account_id, a.brand, p.hold_until, p.takes_work "
    "FROM plans p JOIN machines m ON m.id = p.machine_id JOIN tokens t ON t.id = m.token_id "
    "LEFT JOIN accounts a ON a.id = t.account_id WHERE p.id = ? AND m.token_id = ? AND t.revoked = 0";

}  // namespace

Reply answer_plan(Db& db, std::int64_t token_id, const PlanRequest& req, std::uint64_t now, const PlanTerms& terms) {
    const auto machine = visit_machine(db, token_id, req.machine, now, &req);
    if (!machine) return revoked();
    record_outcome(db, *machine, req.last_outcome, now);
    // A new request replaces any wait still open: an abandoned poller must not take the next task.
    db.query("DELETE FROM plans WHERE machine_id = ? OR hold_until < ?")
        .with(machine->id, now > kPlanKeepSec ? now - kPlanKeepSec : 0)
        .run_later();

    Reply reply = decide(db, *machine, req.takes_work, now, terms.lease_sec);
    if (!is_idle(reply) || terms.hold_sec == 0) return reply;
    const std::string plan_id = random_hex(16);
    db.query("INSERT INTO plans(id, machine_id, created_at, hold_until, takes_work) VALUES(?, ?, ?, ?, ?)")
        .with(plan_id, machine->id, now, now + terms.hold_sec, req.takes_work)
        .run_later();
    reply.body.erase(answer_member::kType);
    reply.body[answer_member::kPlanId] = plan_id;
    if (terms.wait_sec > 0) reply.body[answer_member::kWait] = std::min(terms.wait_sec, terms.hold_sec);
    return reply;
}

PollOutcome answer_poll(Db& db, std::int64_t token_id, const std::string& plan_id, std::uint64_t now,
                        const PlanTerms& terms) {
    MachineVisit machine;
    std::uint64_t hold_until = 0;
    bool takes_work = true;
    {
        // On PostgreSQL the plan is locked until the step ends: a newer request that replaces it
        // waits, or this poll finds it gone and takes nothing.
        auto q =
            db.query(db.dialect() == Dialect::Postgres ? kPollLookup + std::string(" FOR UPDATE OF p") : kPollLookup);
        q.with(plan_id, token_id);
        if (!q.next()) return PollOutcome{refusal(404, "unknown plan id")};
        machine = MachineVisit{q.integer(0), q.integer(1) != 0, q.text(2), q.text(3), !q.is_null(4), q.text(5)};
        hold_until = static_cast<std::uint64_t>(q.integer(6));
        takes_work = q.integer(7) != 0;
    }
    db.query("UPDATE machines SET last_seen = ? WHERE id = ?").with(now, machine.id).run_later();
    Reply reply = decide(db, machine, takes_work, now, terms.lease_sec);
    if (is_idle(reply) && now < hold_until)
        return PollOutcome{Reply{200, Json{{answer_member::kStatus, answer_member::kPending}}}, machine.id, true,
                           hold_until};
    db.query("DELETE FROM plans WHERE id = ?").with(plan_id).run_later();
    return PollOutcome{std::move(reply), machine.id, false, hold_until};
}

}  // namespace velto::teamserver
