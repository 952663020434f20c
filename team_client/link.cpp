#include "team_client/link.h"

#include <algorithm>
#include <cctype>

#include "common/files.h"
#include "common/paths.h"
#include "events/settings_notices.h"
#include "team_client/api.h"
#include "team_wire/link_answer.h"
#include "team_wire/log_batch.h"
#include "team_wire/paths.h"

namespace velto {
namespace {

constexpr const char* kLinkStateEvent = "velto-link-state";

void report_error(AppHandle& app, const std::string& detail) {
    app.emit_event(kLinkStateEvent, Json{{"state", "error"}, {"detail", detail}});
}

// The server's link goes to the browser opener as its only argument; only a web address may,
// so a server cannot make the desktop open a file, a program or an option.
bool is_web_url(const std::string& url) {
    std::string head = url.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t scheme_end = head.starts_with("https://") ? 8 : head.starts_with("http://") ? 7 : 0;
    if (scheme_end == 0 || url.size() == scheme_end) return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

}  // namespace

void apply_server_brand(Config& config, const std::string& brand) {
    if (!brand.empty()) config.domain = brand;
}

void run_link_attempt(AppHandle& app, Config config, SharedState& state, const CancelToken& stop) {
    const Timing& timing = app.timing();
    Api api(config);

    auto start = api.post(team_wire::kLinkStartPath, Json{{team_wire::log_batch::kMachine, config.machine}},
                          timing.link_start_limit, &stop);
    if (stop.cancelled()) return;  // the app is ending: nobody waits for the answer
    if (!start) {
        report_error(app,
                     "could not reach the server \u2014 check your internet and try again (" + start.error() + ")");
        return;
    }
    const team_wire::LinkStart link = team_wire::read_link_start(*start);
    const std::string& code = link.code;
    const std::string& url = link.url;
    if (code.empty() || url.empty() || !is_web_url(url)) {
        report_error(app, "the server returned no link \u2014 try again");
        return;
    }
    // Whether a browser could show it, the window offers the address to open by hand.
    const bool opened = app.desktop().open_url(url, timing.browser_wait);
    if (stop.cancelled()) return;
    app.emit_event(kLinkStateEvent, Json{{"opened", opened}, {"state", "waiting"}, {"url", url}});

    const auto deadline = std::chrono::steady_clock::now() + timing.link_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stop.wait_for(timing.link_poll)) return;
        auto answer = api.get(team_wire::link_status_path(code), timing.link_status_limit, &stop);
        if (!answer) continue;  // a failed poll is retried at the next one
        const team_wire::LinkStatus status = team_wire::read_link_status(*answer);
        if (!status.linked) continue;

        const std::string& email = status.email;
        const std::string& brand = status.brand;
        auto saved = change_config(*state.config, [&](Config& current) {
            current.logged_in = true;
            current.email = email;
            apply_server_brand(current, brand);
        });
        if (!saved) {
            // The settings keep what they had; the window says why the link did not stick.
            say_save_failure(app, saved.error());
            report_error(app, "the account is linked, but " + save_failure_line(saved.error()));
            return;
        }
        state.ask_now.ask();
        app.emit_event(kLinkStateEvent, Json{{"state", "linked"}});
        return;
    }
    report_error(app, "timed out waiting for the browser \u2014 click Connect again");
}

void begin_link(AppHandle& app, SharedState& state) {
    Config copy = state.config->get();
    // On the app's executor: the app and the shared state outlive it, and quitting cancels it.
    const bool started = app.run_async([&app, &state, copy = std::move(copy)](const CancelToken& stop) mutable {
        try {
            run_link_attempt(app, std::move(copy), state, stop);
        } catch (const std::exception& e) {
            report_error(app, std::string("linking failed: ") + e.what());
        }
    });
    // Without a worker there is no attempt; say so rather than leave the window waiting.
    if (!started) report_error(app, "could not start linking \u2014 try again");
}

}  // namespace velto
