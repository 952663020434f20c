#pragma once
// The user's settings record and its file, HOME/.velto/app.json.
// Config is a plain value: callers copy it under SharedState's `config` lock and work on the copy.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velto {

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

// Never fails: any read or parse failure yields the fresh defaults (fix-ups applied).
Config load_config();

// Parses a config file's text; nothing when a key is present twice or has the wrong type.
std::optional<Config> parse_config(std::string_view text);
// The defaults of a machine with no usable file, the host name included.
Config fresh_defaults();
void apply_fixups(Config& config);

// The record in file order, as written and as answered by get_config.
OrderedJson config_to_json(const Config& config);

// Written atomically, readable by the owner only.
Status save_config_file(const Config& config);

// The page's update rule: only the text values of the five editable keys are taken.
void apply_window_update(Config& config, const Json& update);

}  // namespace velto
