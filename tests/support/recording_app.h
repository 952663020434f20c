#pragma once
// A recording application handle and desktop for tests: every event, focus request, alert,
// clipboard text and opened URL is kept in order; an event whose payload does not fit the page
// contract fails the test that sent it. Thread-safe.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/executor.h"
#include "core/app_handle.h"

namespace velto::test {

// Every duration shrunk so deadline paths run in milliseconds.
Timing fast_timing();

class RecordingDesktop final : public platform::Desktop {
public:
    Result<platform::Process> start_sleep_prevention() override;
    void play_alert() override;
    bool copy_to_clipboard(const std::string& text) override;
    bool open_url(const std::string& url, std::chrono::milliseconds wait) override;
    double idle_seconds() override { return idle.load(); }

    std::atomic<double> idle{0};
    std::atomic<bool> clipboard_works{true};
    // What opening a URL answers; with use_system_browser, the system's opener answers instead
    // (after the URL is recorded).
    std::atomic<bool> browser_opens{true};
    std::atomic<bool> use_system_browser{false};
    // When set, starting sleep prevention fails with this system text.
    std::string sleep_prevention_error;

    int alerts() const;
    std::vector<std::string> clipboard() const;
    std::vector<std::string> opened_urls() const;
    int sleep_preventions_started() const;

private:
    mutable std::mutex mu_;
    int alerts_ = 0;
    int sleep_started_ = 0;
    std::vector<std::string> clipboard_;
    std::vector<std::string> urls_;
};

struct RecordedEvent {
    std::string name;
    Json payload;
};

class RecordingApp final : public AppHandle {
public:
    explicit RecordingApp(Timing timing = fast_timing());
    ~RecordingApp() override;

    void emit_event(EventName name, const Json& payload) override;
    void focus_main_window() override;
    void notify(const std::string& title, const std::string& body) override;
    void agent_switched(const std::string& mode) override;
    std::optional<std::filesystem::path> resource_dir() override { return resources; }
    // Each task on a thread of its own (or on the executor given to run_on); their stop token is
    // cancelled when the app goes (or the executor stops).
    bool run_async(std::function<void(const CancelToken& stop)> task) override;
    const CancelToken& quitting() const override { return executor_ ? executor_->stop_token() : async_stop_; }
    // From now on tasks run on `executor`, as they do in the app; before any task is given.
    void run_on(Executor& executor) { executor_ = &executor; }
    void restart() override;
    // Answers the scripted choice at once and counts the call.
    std::optional<std::filesystem::path> choose_folder() override;
    // Each app records its own activity, so a case sees only what it did.
    Activity& activity() override { return activity_; }
    const Timing& timing() const override { return timing_; }
    platform::Desktop& desktop() override { return desktop_; }

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(const std::string& name) const;
    // The "state: line" texts of every "velto-status" event so far.
    std::vector<std::string> status_lines() const;
    // Waits until an event satisfies `pred`; false at the deadline.
    bool wait_for_event(const std::function<bool(const RecordedEvent&)>& pred,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for a "velto-status" event with this state and line.
    bool wait_for_status(const std::string& state, const std::string& line,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_events();
    // The next "velto-status" event whose "state: line" equals `status_line` throws instead of
    // arriving, as a window that failed would; once per call.
    void throw_on_status(std::string status_line);
    // Replaces the timing record; only before anything reads it.
    void set_timing(const Timing& timing) { timing_ = timing; }
    // Waits for every task given to run_async to end.
    void join_async();

    // What the folder chooser answers from now on (nothing: the user cancels).
    void script_folder_choice(std::optional<std::filesystem::path> choice);
    int folder_choices_shown() const { return choosers_.load(); }

    int focus_count() const { return focus_.load(); }
    // Every notification as "title: body", in order.
    std::vector<std::string> notifications() const;
    // Every switch of the agent ("foreground", "background", "off"), in order.
    std::vector<std::string> switches() const;
    int restart_count() const { return restarts_.load(); }

    std::optional<std::filesystem::path> resources;
    RecordingDesktop& recording_desktop() { return desktop_; }

private:
    Timing timing_;
    RecordingDesktop desktop_;
    Activity activity_;
    mutable std::mutex mu_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> throw_on_;
    std::vector<std::string> notifications_;
    std::vector<std::string> switches_;
    std::vector<std::thread> tasks_;
    CancelToken async_stop_;
    Executor* executor_ = nullptr;
    std::atomic<int> focus_{0};
    std::atomic<int> restarts_{0};
    std::optional<std::filesystem::path> folder_choice_;
    std::atomic<int> choosers_{0};
};

}  // namespace velto::test
