/*
 * Keeps in memory what an application does to its window and desktop, so that a test can read it
 * back. Calls append to lists under one mutex per object, and the getters hand out copies taken
 * under that mutex. Events go through emit_event, which checks them before storing them; the
 * status texts and the wait functions all work from that one list. Background tasks go to an
 * executor if one was given, otherwise to threads that the destructor cancels and joins.
 */
#include "tests/support/recording_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/page_contract_check.h"
#include "tests/support/wait.h"

namespace velto::test {

// A field that is not assigned here keeps what Timing itself gives it. Some values belong
// together: plan_wait_most plus plan_wait_margin is 2000 + 1000 = 3000 ms, the same as
// plan_get_limit, so change them as a group.
Timing fast_timing() {
    using std::chrono::milliseconds;
    Timing t;
    t.round_wait = milliseconds(50);
    t.ask_again_gap = milliseconds(50);
    t.gate_recheck = milliseconds(50);
    t.retry_first = milliseconds(100);
    t.retry_most = milliseconds(400);
    t.plan_poll = milliseconds(40);
    t.plan_wait_most = milliseconds(2000);
    t.plan_wait_margin = milliseconds(1000);
    t.plan_deadline = milliseconds(3000);
    t.plan_post_limit = milliseconds(3000);
    t.plan_get_limit = milliseconds(3000);
    t.log_limit = milliseconds(3000);
    t.link_start_limit = milliseconds(3000);
    t.link_status_limit = milliseconds(3000);
    t.link_poll = milliseconds(20);
    t.link_deadline = milliseconds(1500);
    t.browser_wait = milliseconds(500);
    t.init_limit = milliseconds(3000);
    t.session_limit = milliseconds(3000);
    t.agent_start_wait = milliseconds(7000);
    t.turn_budget = milliseconds(5000);
    t.turn_slice = milliseconds(100);
    t.ask_poll = milliseconds(20);
    t.stop_check = milliseconds(20);
    t.cancel_grace = milliseconds(1000);
    t.ask_deadline = milliseconds(5000);
    t.git_limit = milliseconds(10000);
    t.update_feed_limit = milliseconds(3000);
    t.update_download_limit = milliseconds(5000);
    t.restart_pause = milliseconds(20);
    t.update_start_limit = milliseconds(3000);
    t.update_start_poll = milliseconds(5);
    return t;
}

// On success the caller gets a real child process that it can watch and kill, though it only
// sleeps. The scripted error returns before anything starts, so only successful starts are
// counted. The error text is read without the lock, so set it before another thread can call this.
Result<platform::Process> RecordingDesktop::start_sleep_prevention() {
    if (!sleep_prevention_error.empty()) return fail("caffeinate: " + sleep_prevention_error);
    auto proc = platform::Process::start({.program = "sleep", .args = {"1000"}});
    if (proc) {
        std::lock_guard lock(mu_);
        ++sleep_started_;
    }
    return proc;
}

void RecordingDesktop::play_alert() {
    std::lock_guard lock(mu_);
    ++alerts_;
}

bool RecordingDesktop::copy_to_clipboard(const std::string& text) {
    if (!clipboard_works) return false;
    std::lock_guard lock(mu_);
    clipboard_.push_back(text);
    return true;
}

// The URL is recorded even when the answer is false. The inner scope releases the mutex before the
// system's opener runs, so other threads can read the records during that wait.
bool RecordingDesktop::open_url(const std::string& url, std::chrono::milliseconds wait) {
    {
        std::lock_guard lock(mu_);
        urls_.push_back(url);
    }
    if (use_system_browser) return platform::SystemDesktop().open_url(url, wait);
    return browser_opens.load();
}

int RecordingDesktop::alerts() const {
    std::lock_guard lock(mu_);
    return alerts_;
}
std::vector<std::string> RecordingDesktop::clipboard() const {
    std::lock_guard lock(mu_);
    return clipboard_;
}
std::vector<std::string> RecordingDesktop::opened_urls() const {
    std::lock_guard lock(mu_);
    return urls_;
}
int RecordingDesktop::sleep_preventions_started() const {
    std::lock_guard lock(mu_);
    return sleep_started_;
}

RecordingApp::RecordingApp(Timing timing) : timing_(timing) {}

// Cancelling comes first because a task that waits for its token would otherwise never end and the
// join would hang. Joining here, before the members are destroyed, keeps `this` valid for the
// tasks that captured it. Tasks given to an executor are not waited for.
RecordingApp::~RecordingApp() {
    async_stop_.cancel();
    join_async();
}

// A misfit payload marks the test as failed but does not stop it: the event is still stored below.
void RecordingApp::emit_event(EventName event, const Json& payload) {
    const std::string name = event.str();
    if (auto wrong = event_misfit(name, payload); !wrong.empty())
        ADD_FAILURE() << "an event the page contract does not declare: " << wrong;
    std::lock_guard lock(mu_);
    if (name == "velto-status") {
        // A payload with state "error" and line "offline" matches the entry "error: offline"; a
        // missing field counts as empty text.
        auto it = std::find(throw_on_.begin(), throw_on_.end(),
                            payload.value("state", "") + ": " + payload.value("line", ""));
        if (it != throw_on_.end()) {
            // Only one entry is removed, so a text scripted twice throws twice. The throw leaves
            // before push_back, so this event never shows up in events().
            throw_on_.erase(it);
            throw std::runtime_error("the window went away");
        }
    }
    events_.push_back({name, payload});
}

void RecordingApp::throw_on_status(std::string status_line) {
    std::lock_guard lock(mu_);
    throw_on_.push_back(std::move(status_line));
}

void RecordingApp::focus_main_window() { ++focus_; }

void RecordingApp::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(mu_);
    notifications_.push_back(title + ": " + body);
}

void RecordingApp::agent_switched(const std::string& mode) {
    std::lock_guard lock(mu_);
    switches_.push_back(mode);
}

std::vector<std::string> RecordingApp::notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
}

std::vector<std::string> RecordingApp::switches() const {
    std::lock_guard lock(mu_);
    return switches_;
}

// With an executor its answer is passed on, so the task may be refused; without one the answer is
// always true. The thread is stored under the lock, so join_async cannot miss it once this has
// returned.
bool RecordingApp::run_async(std::function<void(const CancelToken& stop)> task) {
    if (executor_) return executor_->submit(std::move(task));
    std::lock_guard lock(mu_);
    tasks_.emplace_back([this, task = std::move(task)] { task(async_stop_); });
    return true;
}

void RecordingApp::restart() { ++restarts_; }

std::optional<std::filesystem::path> RecordingApp::choose_folder() {
    ++choosers_;
    std::lock_guard lock(mu_);
    return folder_choice_;
}

void RecordingApp::script_folder_choice(std::optional<std::filesystem::path> choice) {
    std::lock_guard lock(mu_);
    folder_choice_ = std::move(choice);
}

std::vector<RecordedEvent> RecordingApp::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

// Filters a copy of the list, so the mutex is not held while it loops and later events are not
// seen.
std::vector<RecordedEvent> RecordingApp::events_named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
        if (e.name == name) out.push_back(e);
    return out;
}

std::vector<std::string> RecordingApp::status_lines() const {
    std::vector<std::string> out;
    for (auto& e : events_named("velto-status"))
        out.push_back(e.payload.value("state", "") + ": " + e.payload.value("line", ""));
    return out;
}

// Each check scans from the oldest event, so one that came before the call also counts; call
// clear_events first to wait for a new one. `pred` runs with the mutex held and must not call back
// into this object, or it would deadlock.
bool RecordingApp::wait_for_event(const std::function<bool(const RecordedEvent&)>& pred,
                                  std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(mu_);
            for (auto& e : events_)
                if (pred(e)) return true;
            return false;
        },
        timeout);
}

bool RecordingApp::wait_for_status(const std::string& state, const std::string& line,
                                   std::chrono::milliseconds timeout) const {
    return wait_for_event(
        [&](const RecordedEvent& e) {
            return e.name == "velto-status" && e.payload.value("state", "") == state &&
                   e.payload.value("line", "") == line;
        },
        timeout);
}

void RecordingApp::clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
}

// The threads are moved out under the lock but joined without it, because a running task needs the
// same mutex to emit an event. A task started during the joins goes into the emptied list and is
// left for the next call. A task must not call this, since it would wait for itself.
void RecordingApp::join_async() {
    std::vector<std::thread> tasks;
    {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks)
        if (t.joinable()) t.join();
}

}  // namespace velto::test
