#include "supervisor/plan_step.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/utf8.h"
#include "events/desktop_notice.h"
#include "events/emit.h"
#include "events/settings_notices.h"
#include "supervisor/model_in_use.h"
#include "team_client/link.h"
#include "team_client/plan_exchange.h"
#include "team_wire/plan_answer.h"

namespace velto {
namespace {

const std::string* text_member(const Json& answer, const char* key) {
    const Json* m = member(answer, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The task's id in a prompt answer, when the server gave one (servers before task ids do not).
std::optional<std::uint64_t> task_id_member(const Json& answer) {
    const Json* v = member(answer, team_wire::plan_answer::kTaskId);
    if (!v || !v->is_number_integer() || v->get<std::int64_t>() < 0) return std::nullopt;
    return v->get<std::uint64_t>();
}

using Clock = PlanState::Clock;

// A wait in the words of a status line: "40 s", "2 min 40 s", "5 min"; never below a second.
std::string in_words(std::chrono::milliseconds wait) {
    const long long secs = std::max<long long>(1, (wait.count() + 999) / 1000);
    if (secs < 60) return std::to_string(secs) + " s";
    const std::string minutes = std::to_string(secs / 60) + " min";
    return secs % 60 ? minutes + " " + std::to_string(secs % 60) + " s" : minutes;
}

// A failed request: the next one waits, longer with every failure in a row. The words that say so.
std::string back_off(LoopContext& ctx) {
    auto wait = ctx.timing.retry_first;
    ++ctx.plan.failures;
    for (unsigned i = 1; i < ctx.plan.failures && wait < ctx.timing.retry_most; ++i) wait *= 2;
    wait = std::min(wait, ctx.timing.retry_most);
    ctx.plan.ask_at = Clock::now() + wait;
    ctx.plan.look_again = false;
    ctx.plan.idle_said = false;
    return " \u2014 retrying in " + in_words(wait);
}

// The server answered and has nothing for now (or held the question to its end): ask again at
// once, since its hold paces the questions, but never sooner than the gap after the last began.
void listen_again(LoopContext& ctx) {
    ctx.plan.failures = 0;
    ctx.plan.ask_at = std::max(Clock::now(), ctx.plan.last_began + ctx.timing.ask_again_gap);
    ctx.plan.look_again = true;
}

// A gate or a pause: looked at again every few seconds, so that a change made anywhere shows.
void look_again_soon(LoopContext& ctx) {
    ctx.plan.failures = 0;
    ctx.plan.ask_at = Clock::now() + ctx.timing.gate_recheck;
    ctx.plan.look_again = true;
    ctx.plan.idle_said = false;
}

void report_silent(LoopContext& ctx) {
    const std::string retry = back_off(ctx);
    emit(ctx.app, "IDLE", "the plan request went silent" + retry, "err");
}

// The agent has no model to think with: said once (and on the desktop), until it has one.
void say_no_model(LoopContext& ctx, const Config& config) {
    if (!ctx.plan.no_model_said) {
        emit(ctx.app, "NEEDS-YOU", kNoModelStatus, "err");
        notify_user(ctx.app, config, "VELTO needs you", "Give the agent a model to think with in VELTO's settings.");
    }
    ctx.plan.no_model_said = true;
    ctx.plan.idle_said = false;
}

// With no model the agent would fail every task it took (a cloud gateway without a key). The server
// is still asked, saying so, so that its gates show first; it hands out no task meanwhile. A server
// that does not know how to be told so is not asked at all: the loop looks again every few seconds
// for a model.
bool hold_for_a_model(LoopContext& ctx, const Config& config, bool takes_work) {
    if (takes_work) {
        if (ctx.plan.no_model_said)
            emit(ctx.app, "IDLE", "the agent has a model now \u2014 tasks are taken again", "ok");
        ctx.plan.no_model_said = false;
        return false;
    }
    if (!ctx.plan.server_ignores_takes_work) return false;
    look_again_soon(ctx);
    say_no_model(ctx, config);
    return true;
}

void start_request(LoopContext& ctx, const Config& config) {
    const bool takes_work = model_in_use(config).usable();
    if (hold_for_a_model(ctx, config, takes_work)) return;
    const std::uint64_t number = ++ctx.plan.request_number;
    const bool look_again = ctx.plan.look_again;
    ctx.plan.ask_at.reset();
    ctx.plan.look_again = false;
    ctx.plan.last_began = Clock::now();
    ctx.plan.asked_takes_work = takes_work;
    AppState snapshot;
    snapshot.last_outcome = ctx.app_state.last_outcome;
    const PlanAsk ask{.takes_work = takes_work,
                      .blocked_shown = ctx.plan.paused_by_server || !ctx.shared.last_need.get().empty()};
    auto [tx, rx] = make_channel<Result<Json>>();
    auto cancel = std::make_shared<CancelToken>();
    try {
        // An abandoned request is cancelled and ends within about a second, its answer dropped; the
        // loop joins its thread. Its answer wakes the loop, which takes it at once.
        ctx.plan.threads.start([&app = ctx.app, config, snapshot, timing = ctx.timing, cancel, ask,
                                &wake = ctx.shared.wake, tx = std::move(tx)]() mutable {
            send_result_of(std::move(tx),
                           [&] { return plan_request(app, config, snapshot, timing, cancel.get(), ask); });
            wake.ring();
        });
    } catch (const std::system_error&) {
        // No thread for the request: the same as a request that ended without an answer.
        report_silent(ctx);
        return;
    }
    ctx.plan.in_flight = PlanState::InFlight{std::move(rx), number, CancelOnDrop(std::move(cancel)), takes_work};
    if (!look_again) {
        ctx.plan.idle_said = false;
        emit(ctx.app, "THINKING", "asking what's next\u2026", "");
    }
}

void poll_request(LoopContext& ctx) {
    Result<Json> answer = fail("");
    const RecvStatus status = ctx.plan.in_flight->answer.try_recv(answer);
    if (status == RecvStatus::Timeout) return;
    const std::uint64_t number = ctx.plan.in_flight->number;
    ctx.plan.in_flight.reset();
    if (status == RecvStatus::Closed) {
        report_silent(ctx);
        return;
    }
    if (number != ctx.plan.request_number) {
        ctx.plan.ask_at_once();
        return;
    }
    if (!answer && answer.error_kind() == ErrorKind::NoAnswerYet) {
        listen_again(ctx);
        return;
    }
    if (!answer) {
        const std::string retry = back_off(ctx);
        emit(ctx.app, "IDLE", "team unreachable: " + cut_bytes(answer.error(), 80) + retry, "err");
        save_app_state(ctx.app_state);
        return;
    }
    handle_plan_result(ctx, *answer);
}

void report_gate(LoopContext& ctx, const std::string& need) {
    if (need == contract::gate::link)
        emit(ctx.app, "PAUSED", "connect your account to wake your team \u2014 the Connect button is the only step",
             "");
    else if (need == contract::gate::brand)
        emit(ctx.app, "PAUSED", "one step left: name your brand \u2014 the Set your brand button signs you in for it",
             "");
}

// The user is needed for a gate: told on the desktop too, once per gate.
void notify_gate(LoopContext& ctx, const std::string& need) {
    std::string body;
    if (need == team_wire::plan_answer::kNeedsLink) body = "Connect your account in VELTO to wake your team.";
    else if (need == team_wire::plan_answer::kNeedsBrand) body = "Name your brand in VELTO to finish the setup.";
    else return;
    notify_user(ctx.app, ctx.shared.config->get(), "VELTO needs you", body);
}

}  // namespace

void plan_step(LoopContext& ctx, const Config& config) {
    ctx.plan.threads.reap();
    if (ctx.shared.ask_now.take()) {
        // The user asked (a mode switch, a linking): now, and the wait after failures starts over.
        ctx.plan.in_flight.reset();
        ++ctx.plan.request_number;
        ctx.plan.failures = 0;
        ctx.plan.look_again = false;
        start_request(ctx, config);
        return;
    }
    const bool takes_work = model_in_use(config).usable();
    if (ctx.plan.in_flight && !ctx.plan.in_flight->takes_work && takes_work) {
        // A model came while the server held the question: it is asked anew, saying so.
        ctx.plan.in_flight.reset();
        ++ctx.plan.request_number;
        ctx.plan.look_again = true;
        start_request(ctx, config);
        return;
    }
    if (ctx.plan.in_flight) {
        poll_request(ctx);
        return;
    }
    // A model came while the loop waited to look again: it looks now.
    if (takes_work && ctx.plan.no_model_said && ctx.plan.ask_at) ctx.plan.ask_at = Clock::now();
    // Nothing asked, nothing due, nothing held: a step that failed on its way left no next
    // question, and the loop would stop listening. It asks again after a wait.
    if (!ctx.plan.ask_at && !ctx.app_state.pending_prompt) (void)back_off(ctx);
    if (ctx.plan.ask_at && Clock::now() >= *ctx.plan.ask_at) start_request(ctx, config);
}

void handle_plan_result(LoopContext& ctx, const Json& answer) {
    const Json* paused = member(answer, team_wire::plan_answer::kPaused);
    if (paused && paused->is_boolean() && paused->get<bool>()) {
        if (!ctx.plan.paused_by_server)
            emit(ctx.app, "PAUSED",
                 "paused by the Corvane team \u2014 we're fixing something behind the scenes; nothing is wrong on your "
                 "side",
                 "");
        ctx.plan.paused_by_server = true;
        look_again_soon(ctx);
        save_app_state(ctx.app_state);
        return;
    }
    if (ctx.plan.paused_by_server) emit(ctx.app, "IDLE", "resumed \u2014 the Corvane team is done fixing", "ok");

    if (const std::string* need = text_member(answer, team_wire::plan_answer::kNeeds)) {
        look_again_soon(ctx);
        bool changed = false;
        ctx.shared.last_need.with([&](std::string& last) {
            if (*need != last) {
                last = *need;
                changed = true;
                report_gate(ctx, *need);
            }
            ctx.app.emit_event("velto-gate", Json{{"needs", *need}});
            save_app_state(ctx.app_state);
        });
        ctx.plan.paused_by_server = false;
        if (changed) notify_gate(ctx, *need);
        return;
    }
    ctx.shared.last_need.with([&](std::string& last) {
        if (!last.empty()) {
            last.clear();
            ctx.plan.idle_said = false;
            ctx.app.emit_event("velto-gate", Json{{"needs", ""}});
        }
    });

    if (const std::string* brand = text_member(answer, team_wire::plan_answer::kBrand); brand && !brand->empty()) {
        // The brand changes the settings when it is new.
        const Config now = ctx.shared.config->get();
        if (now.domain != *brand) {
            // Saved before it is taken, so the window never shows a brand the file does not hold.
            auto saved = change_config(*ctx.shared.config, [&](Config& c) { apply_server_brand(c, *brand); });
            ctx.plan.idle_said = false;
            if (saved) emit(ctx.app, "IDLE", "your brand is set \u2014 domain '" + *brand + "' created", "ok");
            else say_save_failure(ctx.app, saved.error());
        }
    }

    const std::string* type = text_member(answer, team_wire::plan_answer::kType);
    if (type && *type == "error") {
        const std::string* reason = text_member(answer, "reason");
        const std::string retry = back_off(ctx);
        emit(ctx.app, "IDLE",
             "the plan call failed \u2014 " + (reason ? cut_bytes(*reason, 120) : std::string()) + retry, "err");
    } else if (type && *type == team_wire::plan_answer::kPrompt) {
        const std::string* channel = text_member(answer, team_wire::plan_answer::kChannel);
        const std::string* title = text_member(answer, team_wire::plan_answer::kTitle);
        const std::string* prompt = text_member(answer, team_wire::plan_answer::kPromptText);
        if (!ctx.plan.asked_takes_work) {
            // A server that does not know the app takes no work now: the task stays with it (its
            // lease gives it back) and the loop asks it nothing more until a model is set.
            ctx.plan.server_ignores_takes_work = true;
            look_again_soon(ctx);
            say_no_model(ctx, ctx.shared.config->get());
        } else if (!prompt || prompt->empty()) {
            const std::string retry = back_off(ctx);
            emit(ctx.app, "IDLE", "the team sent an empty prompt" + retry, "err");
        } else {
            // Held: the loop runs it at once and asks again when the run ends.
            ctx.plan.failures = 0;
            ctx.plan.ask_at.reset();
            ctx.plan.idle_said = false;
            ctx.app_state.pending_prompt = PendingPrompt{channel ? *channel : "background", title ? *title : "work",
                                                         *prompt, now_epoch(), task_id_member(answer)};
        }
    } else if (!ctx.plan.asked_takes_work) {
        // No gate stands before the work: what is missing now is the model.
        listen_again(ctx);
        say_no_model(ctx, ctx.shared.config->get());
    } else {
        listen_again(ctx);
        if (!ctx.plan.idle_said) emit(ctx.app, "IDLE", "nothing to do right now", "");
        ctx.plan.idle_said = true;
    }
    ctx.plan.paused_by_server = false;
    save_app_state(ctx.app_state);
}

}  // namespace velto
