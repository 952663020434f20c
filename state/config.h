#pragma once
// The user's settings record and its file, HOME/.velto/app.json.
// Config is a plain value: callers copy it under SharedState's `config` lock and work on the copy.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/locked.h"
#include "common/result.h"

namespace velto {

// The agent program: the built-in zeph when `program` is empty, else the user's own command line,
// started with exactly these arguments and these variables on top of the app's environment.
struct AgentCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // by name, each name once

    bool is_zeph() const { return program.empty(); }
    bool operator==(const AgentCommand&) const = default;
};

struct Config {
    bool logged_in = false;
    std::string email;
    std::string endpoint_url;
    std::string token;
    std::string gateway_key;
    std::string domain;
    std::string machine;
    std::string workspace;
    std::string mode;
    AgentCommand agent;
    // Desktop notifications of finished and failed tasks, of a gate and of a failed update.
    bool notifications = true;

    bool operator==(const Config&) const = default;
};

// Build settings.
std::string default_url();
std::string default_token();
std::string default_gateway_key();
std::string retired_host_marker();

std::filesystem::path config_path();
// The older name of the file: read when app.json cannot be, never written.
std::filesystem::path legacy_config_path();

// Sentences for the window about the settings file (reset, kept aside, a reload that did not
// take), held until the window takes them, oldest first, each handed out once. Thread-safe. Only
// the newest kMaxKept are held: they repeat one another when nobody is there to read them.
class SettingsNotices {
public:
    static constexpr std::size_t kMaxKept = 16;
    void leave(std::string line);
    std::vector<std::string> take();

private:
    std::mutex mu_;
    std::deque<std::string> lines_;
};

// The settings in use, behind their lock, with the notices about their file.
class SharedConfig : public Locked<Config> {
public:
    explicit SharedConfig(Config config) : Locked<Config>(std::move(config)) {}
    SettingsNotices notices;
};

// Start-up load; never fails. A missing file falls back to the legacy one, then to the fresh
// defaults (fix-ups applied). A file that is there but does not read (unreadable, not a regular
// file, larger than the settings bound, not UTF-8, not a valid record) gives the defaults too, and
// is first kept beside as "app.json.broken-<time>" with a notice in `notices`.
Config load_config(SettingsNotices& notices);

// Replaces the shared record with the file's, reading it under the record's lock so that no save
// comes between the read and the install. A file that does not read keeps the record in use and
// leaves a notice for the window.
void reload_config(SharedConfig& shared);

// The record a config file's text holds, or why it holds none.
Result<Config> read_config_text(std::string_view text);
// Parses a config file's text; nothing when a key is present twice or has the wrong type.
std::optional<Config> parse_config(std::string_view text);
// The defaults of a machine with no usable file, the host name included.
Config fresh_defaults();
void apply_fixups(Config& config);

// The record in file order, as written and as answered by get_config.
OrderedJson config_to_json(const Config& config);

// Written atomically, readable by the owner only, in a folder private to the owner. A file in its
// place that does not read as a config is first kept beside as "app.json.broken-<time>" (with a
// notice); when that fails, nothing is written and the error says why.
Status save_config_file(const Config& config, SettingsNotices& notices);

// Applies `change` to a copy of the shared record and saves the copy, under the record's lock. The
// record takes the change only when the save succeeded; otherwise it keeps what it had and the
// error is the system's text.
template <class Change>
Status change_config(SharedConfig& shared, Change&& change) {
    return shared.with([&](Config& current) -> Status {
        Config next = current;
        change(next);
        if (auto saved = save_config_file(next, shared.notices); !saved) return saved;
        current = std::move(next);
        return ok_status();
    });
}

// The sentence the window shows for a save that failed with `error`.
std::string save_failure_line(const std::string& error);

// The page's update rule: only the text values of the five editable keys are taken.
void apply_window_update(Config& config, const Json& update);

}  // namespace velto
