#include "supervisor/plan_step.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/utf8.h"
#include "events/emit.h"
#include "events/settings_notices.h"
#include "server/link.h"
#include "server/plan_exchange.h"
#include "core/ask_now.h"

namespace velto {
namespace {

// Never destroyed: at exit the loop thread is left to end on its own and may still use it.
std::mutex& last_need_mu = *new std::mutex;
std::string& last_need_value = *new std::string;

const Json* member(const Json& answer, const char* key) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& answer, const char* key) {
    const Json* m = member(answer, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The account page's address without its scheme, as shown in the brand gate line.
// The task's id in a prompt answer, when the server gave one (servers before task ids do not).
std::optional<std::uint64_t> task_id_member(const Json& answer) {
    const Json* v = member(answer, "task_id");
    if (!v || !v->is_number_integer() || v->get<std::int64_t>() < 0) return std::nullopt;
    return v->get<std::uint64_t>();
}

std::string account_page_without_scheme() {
    std::string site = VELTO_ACCOUNT_SITE;
    if (auto pos = site.find("://"); pos != std::string::npos) site.erase(0, pos + 3);
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/account";
}

void report_silent(LoopContext& ctx) {
    emit(ctx.app, "IDLE", "the plan request went silent \u2014 will retry at the next mode switch", "err");
}

void start_request(LoopContext& ctx, const Config& config) {
    const std::uint64_t number = ++ctx.plan.request_number;
    AppState snapshot;
    snapshot.last_outcome = ctx.app_state.last_outcome;
    auto [tx, rx] = make_channel<Result<Json>>();
    auto cancel = std::make_shared<CancelToken>();
    try {
        // Detached: an abandoned request is cancelled and ends within about a second, its answer
        // dropped.
        std::thread([config, snapshot, timing = ctx.timing, cancel, tx = std::move(tx)]() mutable {
            send_result_of(std::move(tx), [&] { return plan_request(config, snapshot, timing, cancel.get()); });
        }).detach();
    } catch (const std::system_error&) {
        // No thread for the request: the same as a request that ended without an answer.
        report_silent(ctx);
        return;
    }
    ctx.plan.in_flight = PlanState::InFlight{std::move(rx), number, CancelOnDrop(std::move(cancel))};
    emit(ctx.app, "THINKING", "asking what's next\u2026", "");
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
    if (number != ctx.plan.request_number) return;
    if (!answer) {
        emit(ctx.app, "IDLE",
             "team unreachable: " + cut_bytes(answer.error(), 80) + " \u2014 will retry at the next mode switch", "err");
        save_app_state(ctx.app_state);
        return;
    }
    handle_plan_result(ctx, *answer);
}

void report_gate(LoopContext& ctx, const std::string& need) {
    if (need == "link")
        emit(ctx.app, "PAUSED", "connect your account to wake your team \u2014 the Connect button is the only step", "");
    else if (need == "brand")
        emit(ctx.app, "PAUSED", "one step left: name your brand at " + account_page_without_scheme(), "");
}

}  // namespace

std::string last_need() {
    std::lock_guard lock(last_need_mu);
    return last_need_value;
}

void plan_step(LoopContext& ctx, const Config& config) {
    if (ASK_NOW.exchange(false)) {
        ctx.plan.in_flight.reset();
        ++ctx.plan.request_number;
        start_request(ctx, config);
        ctx.plan.ask_flag = false;
    } else if (!ctx.plan.in_flight) {
        if (ctx.plan.ask_flag) start_request(ctx, config);
        ctx.plan.ask_flag = false;
    } else {
        poll_request(ctx);
    }
}

void handle_plan_result(LoopContext& ctx, const Json& answer) {
    const Json* paused = member(answer, "paused");
    if (paused && paused->is_boolean() && paused->get<bool>()) {
        if (!ctx.plan.paused_by_server)
            emit(ctx.app, "PAUSED",
                 "paused by the Corvane team \u2014 we're fixing something behind the scenes; nothing is wrong on your side", "");
        ctx.plan.paused_by_server = true;
        save_app_state(ctx.app_state);
        return;
    }
    if (ctx.plan.paused_by_server) emit(ctx.app, "IDLE", "resumed \u2014 the Corvane team is done fixing", "ok");

    if (const std::string* need = text_member(answer, "needs")) {
        {
            std::lock_guard lock(last_need_mu);
            if (*need != last_need_value) {
                last_need_value = *need;
                report_gate(ctx, *need);
            }
            ctx.app.emit_event("velto-gate", Json{{"needs", *need}});
            save_app_state(ctx.app_state);
        }
        ctx.plan.paused_by_server = false;
        return;
    }
    {
        std::lock_guard lock(last_need_mu);
        if (!last_need_value.empty()) {
            last_need_value.clear();
            ctx.app.emit_event("velto-gate", Json{{"needs", ""}});
        }
    }

    if (const std::string* brand = text_member(answer, "brand"); brand && !brand->empty()) {
        // The brand changes the settings when it is new or brings the default workspace with it.
        const Config now = ctx.shared.config->get();
        if (now.domain != *brand || now.workspace.empty()) {
            // Saved before it is taken, so the window never shows a brand the file does not hold.
            auto saved = change_config(*ctx.shared.config, [&](Config& c) { apply_server_brand(c, *brand, ctx.timing); });
            if (saved) emit(ctx.app, "IDLE", "your brand is set \u2014 domain '" + *brand + "' created", "ok");
            else say_save_failure(ctx.app, saved.error());
        }
    }

    const std::string* type = text_member(answer, "type");
    if (type && *type == "error") {
        const std::string* reason = text_member(answer, "reason");
        emit(ctx.app, "IDLE", "the plan call failed \u2014 " + (reason ? cut_bytes(*reason, 120) : std::string()), "err");
    } else if (type && *type == "prompt") {
        const std::string* channel = text_member(answer, "channel");
        const std::string* title = text_member(answer, "title");
        const std::string* prompt = text_member(answer, "prompt");
        if (!prompt || prompt->empty()) {
            emit(ctx.app, "IDLE", "the team sent an empty prompt \u2014 will retry at the next mode switch", "err");
        } else {
            ctx.app_state.pending_prompt = PendingPrompt{channel ? *channel : "background", title ? *title : "work",
                                                         *prompt, now_epoch(), task_id_member(answer)};
        }
    } else {
        emit(ctx.app, "IDLE", "nothing to do right now", "");
    }
    ctx.plan.paused_by_server = false;
    save_app_state(ctx.app_state);
}

}  // namespace velto
