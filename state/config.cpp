#include "state/config.h"

#include "common/build_settings.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "platform/desktop.h"

namespace velto {

std::string default_url() { return VELTO_DEFAULT_URL; }
std::string default_token() { return VELTO_DEFAULT_TOKEN; }
std::string default_gateway_key() { return VELTO_DEFAULT_GATEWAY_KEY; }
std::string retired_host_marker() { return VELTO_RETIRED_HOST; }

std::filesystem::path config_path() { return velto_dir() / "app.json"; }
std::filesystem::path legacy_config_path() { return velto_dir() / "widget.json"; }

std::optional<Config> parse_config(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& obj = *parsed;
    if (obj.contains("endpoint_url") && obj.contains("blueprint_url")) return std::nullopt;

    Config c;
    c.endpoint_url = default_url();
    c.token = default_token();
    c.gateway_key = default_gateway_key();
    bool ok = read_bool(obj, "logged_in", c.logged_in) != Field::WrongType;
    auto text_field = [&](std::string_view key, std::string& out) {
        ok = ok && read_text(obj, key, out) != Field::WrongType;
    };
    text_field("email", c.email);
    text_field("endpoint_url", c.endpoint_url);
    text_field("blueprint_url", c.endpoint_url);
    text_field("token", c.token);
    text_field("gateway_key", c.gateway_key);
    text_field("domain", c.domain);
    text_field("machine", c.machine);
    text_field("workspace", c.workspace);
    text_field("mode", c.mode);
    if (!ok) return std::nullopt;
    return c;
}

Config fresh_defaults() {
    Config c;
    c.endpoint_url = default_url();
    c.token = default_token();
    c.gateway_key = default_gateway_key();
    c.machine = platform::host_name().value_or("unknown");
    return c;
}

void apply_fixups(Config& c) {
    static constexpr std::string_view kMcp = "/mcp";
    auto ends_with_mcp = [&] { return std::string_view(c.endpoint_url).ends_with(kMcp); };
    if (ends_with_mcp()) {
        while (ends_with_mcp()) c.endpoint_url.resize(c.endpoint_url.size() - kMcp.size());
        while (!c.endpoint_url.empty() && c.endpoint_url.back() == '/') c.endpoint_url.pop_back();
    }
    const std::string marker = retired_host_marker();
    if (!marker.empty() && c.endpoint_url.find(marker) != std::string::npos) c.endpoint_url = default_url();
    if (c.token.empty()) c.token = default_token();
    if (c.gateway_key.empty()) c.gateway_key = default_gateway_key();
    if (!c.workspace.empty()) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(c.workspace, ec);
        if (!ec) c.workspace = lossy_utf8(resolved.native());
    }
}

Config load_config() {
    std::optional<std::string> text = read_utf8_file(config_path());
    if (!text) text = read_utf8_file(legacy_config_path());
    std::optional<Config> parsed = text ? parse_config(*text) : std::nullopt;
    Config c = parsed ? std::move(*parsed) : fresh_defaults();
    apply_fixups(c);
    return c;
}

OrderedJson config_to_json(const Config& c) {
    OrderedJson j = OrderedJson::object();
    j["logged_in"] = c.logged_in;
    j["email"] = c.email;
    j["endpoint_url"] = c.endpoint_url;
    j["token"] = c.token;
    j["gateway_key"] = c.gateway_key;
    j["domain"] = c.domain;
    j["machine"] = c.machine;
    j["workspace"] = c.workspace;
    j["mode"] = c.mode;
    return j;
}

Status save_config_file(const Config& config) {
    const auto path = config_path();
    if (auto made = make_dirs(path.parent_path()); !made) return made;
    return write_file_atomic(path, dump_pretty(config_to_json(config)), FileMode::OwnerOnly);
}

void apply_window_update(Config& c, const Json& update) {
    if (!update.is_object()) return;
    std::pair<const char*, std::string*> editable[] = {{"endpoint_url", &c.endpoint_url},
                                                       {"token", &c.token},
                                                       {"domain", &c.domain},
                                                       {"machine", &c.machine},
                                                       {"workspace", &c.workspace}};
    for (auto& [key, field] : editable) {
        std::string value;
        if (read_text(update, key, value) == Field::Ok) *field = std::move(value);
    }
}

}  // namespace velto
