#pragma once
// The state of one run of the work-loop thread. Owned by that thread alone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_client.h"
#include "common/cancel_token.h"
#include "common/channel.h"
#include "common/locked.h"
#include "common/pid_slot.h"
#include "common/result.h"
#include "core/app_handle.h"
#include "core/ask_now.h"
#include "core/chat_queue.h"
#include "core/loop_wake.h"
#include "core/run_flag.h"
#include "events/emit.h"
#include "state/app_state.h"
#include "state/config.h"
#include "supervisor/kept_conversation.h"

namespace velto {

// The shared-state fields the loop holds references to, and the backend's stop request.
struct LoopShared {
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<Locked<std::string>> failed_prompt;
    std::shared_ptr<PidSlot> pid_slot;
    std::shared_ptr<CancelToken> stop;
    // The loop's wake, its "ask now", its run flag and the gate the server reported last.
    LoopWake& wake;
    AskNow& ask_now;
    RunFlag& run_flag;
    Locked<std::string>& last_need;
    ChatQueue& chat;
    std::mutex& workspace_lock;
    std::mutex& agent_settings_lock;
};

// Cancels a plan request when dropped, so an abandoned request stops asking at once. Move-only.
class CancelOnDrop {
public:
    explicit CancelOnDrop(std::shared_ptr<CancelToken> token) : token_(std::move(token)) {}
    CancelOnDrop(CancelOnDrop&&) noexcept = default;
    CancelOnDrop& operator=(CancelOnDrop&& other) noexcept {
        if (this != &other) {
            cancel();
            token_ = std::move(other.token_);
        }
        return *this;
    }
    ~CancelOnDrop() { cancel(); }

private:
    void cancel() {
        if (token_) token_->cancel();
    }
    std::shared_ptr<CancelToken> token_;
};

// The threads of plan requests: the one in flight and abandoned ones, which are cancelled and end
// within about a second. Each is joined once it has ended, and all of them when the loop ends.
class RequestThreads {
public:
    RequestThreads() = default;
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;
    ~RequestThreads() {
        for (auto& entry : entries_) entry.thread.join();
    }

    // Runs `work` on a new thread; throws std::system_error when there is none to spare.
    template <class Work>
    void start(Work work) {
        reap();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([work = std::move(work), ended]() mutable {
            work();
            ended->store(true);
        });
        entries_.push_back({std::move(thread), std::move(ended)});
    }
    // Joins the threads that have ended.
    void reap() {
        std::erase_if(entries_, [](Entry& entry) {
            if (!entry.ended->load()) return false;
            entry.thread.join();
            return true;
        });
    }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Entry> entries_;
};

// The conversation with the server. While the loop runs it always has a next question: one in
// flight, one due at `ask_at`, or a held prompt whose run asks again when it ends.
struct PlanState {
    using Clock = std::chrono::steady_clock;
    struct InFlight {
        Receiver<Result<Json>> answer;
        std::uint64_t number = 0;
        CancelOnDrop cancel;
        // Whether it told the server the app takes work (it had a model to think with).
        bool takes_work = true;
    };
    // When the next request starts; nothing while one is in flight or a prompt is held.
    std::optional<Clock::time_point> ask_at = Clock::time_point::min();
    // Declared before in_flight, so that a request still in flight is cancelled before its thread
    // is joined.
    RequestThreads threads;
    // The next request only looks again (after "nothing to do", a wait the server held to its end,
    // a gate or a pause), so it shows no "asking" line.
    bool look_again = false;
    std::optional<InFlight> in_flight;
    std::uint64_t request_number = 0;
    bool paused_by_server = false;
    // "nothing to do right now" is what the loop said last: the same answer again is not repeated.
    bool idle_said = false;
    // The loop said it takes no task for lack of a model; said again only after one was there.
    bool no_model_said = false;
    // Whether the latest request told the server the app takes work.
    bool asked_takes_work = true;
    // The server handed a task to a request that said the app takes none: it does not know that
    // member, so without a model the loop asks it nothing, as before there was one.
    bool server_ignores_takes_work = false;
    // Failed requests in a row; the wait before the next grows with them.
    unsigned failures = 0;
    // When the latest request began.
    Clock::time_point last_began{};

    // The next round asks, and says so.
    void ask_at_once() {
        ask_at = Clock::time_point::min();
        look_again = false;
    }
};

struct LoopContext {
    AppHandle& app;
    LoopShared shared;
    Timing timing;
    AppState app_state;
    std::optional<AgentClient> live_client;
    // The live agent while it starts beside the loop (live_client.h); not valid otherwise.
    std::future<Result<AgentClient>> starting_client;
    // The mode of the round before: the live agent starts when the loop enters foreground mode.
    std::string last_mode;
    unsigned delivery_failures = 0;
    PlanState plan;
    // The default workspace was made a repository in an earlier round; why it was refused, if so.
    bool default_workspace_ready = false;
    std::string workspace_refusal;
    // The chat turn under way, gathered for the kept conversation; null outside chat turns.
    TurnRecord* recording = nullptr;

    // The streaming callbacks of every agent turn of the loop.
    void on_text(const std::string& chunk) const {
        if (recording) recording->text(chunk);
        app.emit_event("velto-chat-chunk", Json{{"text", chunk}});
    }
    // Tool progress goes straight to the window: no severity, no log line, no sound.
    void on_tool(const std::string& title) const { app.emit_event("velto-status", tool_status(app, title)); }
    // A tool call's entry in the conversation, between the parts of the reply.
    void on_step(const Json& entry) const {
        if (recording) recording->step(entry);
        app.emit_event("velto-chat-tool", entry);
    }
    // A turn streamed into the chat; `cancel` is Stop in chat.
    Result<TurnResult> turn(AgentClient& client, const std::string& prompt,
                            std::shared_ptr<const CancelToken> cancel = nullptr) const {
        const TurnHooks hooks{[this](const std::string& chunk) { on_text(chunk); },
                              [this](const std::string& title) { on_tool(title); },
                              [this](const Json& entry) { on_step(entry); }};
        return client.prompt_stream(prompt, hooks, TurnOptions{.cancel = std::move(cancel)});
    }
    // Stop began: nothing new may start, and what runs ends as "stopped before it finished".
    bool stopping() const { return shared.stop->cancelled(); }
    // A client the loop may reuse: its agent still runs (a failed check counts as ended).
    static bool running(AgentClient& client) {
        auto exited = client.try_exit();
        return exited && !exited->has_value();
    }
    // Finds the agent the settings name and starts it for the workspace.
    Result<AgentClient> start_agent(const Config& config) const;
};

}  // namespace velto
