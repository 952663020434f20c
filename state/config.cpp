/*
 * Loads, repairs and saves the settings record. Each load, reload and save first has
 * find_config_file sort what lies on disk, and the result decides the rest: a start-up load
 * replaces a broken file's record with defaults, a reload keeps the record in use, and a save
 * moves the broken file aside before writing. Load and reload both pass the record through
 * apply_fixups; reading alone does not. Problems go to the window as lines in SettingsNotices,
 * whose own mutex may be taken while the record's lock is held, but not the other way round.
 */
#include "state/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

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

namespace {

// Where the parser stopped, as " (line L, column C)", taken from its description; the text it
// quotes is left out, since it may hold the token.
std::string where_it_breaks(std::string_view text) {
    const std::string described = parse_error_text(text);
    auto number_at = [&](std::size_t pos) {
        std::size_t end = pos;
        while (end < described.size() && std::isdigit(static_cast<unsigned char>(described[end]))) ++end;
        return described.substr(pos, end - pos);
    };
    const auto line = described.find("line ");
    const auto column = described.find(", column ");
    // With no position in the description the message simply goes without one.
    if (line == std::string::npos || column == std::string::npos) return {};
    return " (line " + number_at(line + 5) + ", column " + number_at(column + 9) + ")";
}

// What lies at a config file's place.
struct FoundFile {
    // Folder is apart from Broken so that a folder at that place is neither renamed nor reported
    // as a broken file; loading treats it like Missing.
    enum class Kind { Missing, Folder, Usable, Broken } kind = Kind::Missing;
    Config config;       // Usable: the record as written, before fix-ups
    std::string reason;  // Broken: why it does not read
};

FoundFile find_config_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};  // nothing there (or no folder to hold it)
    // lstat above sees a link itself, while stat follows it. A link to a folder therefore counts
    // as a folder, and a dangling link goes on to the read below instead of passing for a missing
    // file.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {.kind = FoundFile::Kind::Folder};
    auto text = read_settings_file(path);
    if (!text) return {.kind = FoundFile::Kind::Broken, .reason = text.error()};
    auto config = read_config_text(*text);
    if (!config) return {.kind = FoundFile::Kind::Broken, .reason = config.error()};
    return {.kind = FoundFile::Kind::Usable, .config = std::move(*config)};
}

// Renames the file to "<name>.broken-<local time>" beside it, never over another file.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // Files set aside within the same second share a time stamp, so later tries add a number:
    // "app.json.broken-<time>", then the same with "-2", up to "-99".
    for (int n = 1; n < 100; ++n) {
        std::string suffix = ".broken-";
        suffix += stamp;
        if (n > 1) {
            suffix += '-';
            suffix += std::to_string(n);
        }
        std::filesystem::path target = path;
        target += suffix;
        // The kernel checks for the target and renames in one step, so a file that appears under
        // that name in the meantime is not overwritten; it gives EEXIST and the next number is
        // tried.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        // EINVAL and ENOSYS can mean that the flag or the call is not supported, which the steps
        // below work around. Other errors would not go away with another name, so they end the
        // search.
        if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
        // A file system without the no-replace rename: look first, then rename.
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link counts as a name already
        // taken.
        if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
        if (::rename(path.c_str(), target.c_str()) == 0) return target;
        return fail(os_error_text(errno));
    }
    return fail("too many older copies of it are kept already");
}

// A legacy file that is broken gives the defaults just as a missing one does, with no notice and
// without being moved.
Config legacy_or_defaults() {
    auto legacy = find_config_file(legacy_config_path());
    return legacy.kind == FoundFile::Kind::Usable ? std::move(legacy.config) : fresh_defaults();
}

// The "agent" member: an object with a text "program", an array of texts "args" and an object of
// texts "env"; a member left out is empty. Why it does not read, or nothing.
std::optional<std::string> read_agent_command(const Json& obj, AgentCommand& out) {
    const auto it = obj.find("agent");
    if (it == obj.end()) return std::nullopt;
    const Json& agent = *it;
    if (!agent.is_object()) return "its agent is not an object";
    // Only a wrong type is refused here: with no program the text stays empty, which means the
    // built-in agent.
    if (read_text(agent, "program", out.program) == Field::WrongType) return "its agent's program is not a text";
    if (const auto args = agent.find("args"); args != agent.end()) {
        if (!args->is_array()) return "its agent's args are not a list of texts";
        for (const Json& a : *args) {
            if (!a.is_string()) return "its agent's args are not a list of texts";
            // The result fills up as the list is read, so after an error it may hold part of the
            // command. read_config_text then drops the whole record.
            out.args.push_back(a.get<std::string>());
        }
    }
    if (const auto env = agent.find("env"); env != agent.end()) {
        if (!env->is_object()) return "its agent's env is not an object of texts";
        for (const auto& [name, value] : env->items()) {
            if (!value.is_string()) return "its agent's env is not an object of texts";
            out.env.emplace_back(name, value.get<std::string>());
        }
    }
    return std::nullopt;
}

}  // namespace

std::string save_failure_line(const std::string& error) { return "the settings could not be saved: " + error; }

void SettingsNotices::leave(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kMaxKept) lines_.pop_front();
}

std::vector<std::string> SettingsNotices::take() {
    std::lock_guard lock(mu_);
    // The texts are moved out, which leaves their old places in the deque, so it is cleared under
    // the same lock. A line left by another thread meanwhile waits for the next call.
    std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
    lines_.clear();
    return out;
}

Result<Config> read_config_text(std::string_view text) {
    // The depth is checked on the raw text, so one that nests too deep is refused before a parser
    // works on it.
    if (nests_deeper_than(text, kMaxRecordDepth))
        return fail("it nests deeper than " + std::to_string(kMaxRecordDepth) + " levels");
    auto parsed = parse_strict(text);
    if (!parsed) {
        // The strict parser refuses both broken JSON and repeated keys. A second, plain parse
        // tells them apart: {"a":1,"a":2} passes it, so the repeated key was the reason.
        if (!parse_json(text)) return fail("it is not valid JSON" + where_it_breaks(text));
        return fail("a key appears twice in it");
    }
    if (!parsed->is_object()) return fail("it is not a JSON object");
    const Json& obj = *parsed;
    // Both names fill the same field below, so with both present the one read last would silently
    // win.
    if (obj.contains("endpoint_url") && obj.contains("blueprint_url"))
        return fail("it names the server twice, as endpoint_url and as blueprint_url");

    // The build's values go in before the members are read, so a member the file leaves out keeps
    // them. The host name is not filled in here; fresh_defaults does that.
    Config c;
    c.endpoint_url = default_url();
    c.token = default_token();
    c.gateway_key = default_gateway_key();
    std::string wrong;
    bool wrong_flag = false;
    auto bool_field = [&](const char* key, bool& out) {
        // Only the first wrong member is remembered. Later reads are skipped once one is set, so
        // the message names the first in the order of the calls below, and the flag picks its
        // ending.
        if (wrong.empty() && read_bool(obj, key, out) == Field::WrongType) wrong = key, wrong_flag = true;
    };
    auto text_field = [&](const char* key, std::string& out) {
        if (wrong.empty() && read_text(obj, key, out) == Field::WrongType) wrong = key;
    };
    bool_field("logged_in", c.logged_in);
    text_field("email", c.email);
    text_field("endpoint_url", c.endpoint_url);
    // The older name of endpoint_url. Since config_to_json writes only the new name, the next save
    // drops this one.
    text_field("blueprint_url", c.endpoint_url);
    text_field("token", c.token);
    text_field("gateway_key", c.gateway_key);
    text_field("domain", c.domain);
    text_field("machine", c.machine);
    text_field("workspace", c.workspace);
    text_field("mode", c.mode);
    bool_field("notifications", c.notifications);
    if (!wrong.empty()) return fail("its " + wrong + (wrong_flag ? " is not true or false" : " is not a text"));
    if (auto bad = read_agent_command(obj, c.agent)) return fail(*bad);
    return c;
}

std::optional<Config> parse_config(std::string_view text) {
    auto config = read_config_text(text);
    if (!config) return std::nullopt;
    return std::move(*config);
}

Config fresh_defaults() {
    Config c;
    c.endpoint_url = default_url();
    c.token = default_token();
    c.gateway_key = default_gateway_key();
    c.machine = platform::host_name().value_or("unknown");
    return c;
}

// The order matters: the address is trimmed first and then checked for the retired host, so the
// default put in its place is not trimmed in turn. For example, "host/api//mcp/mcp" loses "/mcp"
// twice and then the slash left at its end, giving "host/api". Slashes are trimmed only after a
// suffix was cut, so "host/" stays as it is.
void apply_fixups(Config& c) {
    static constexpr std::string_view kMcp = "/mcp";
    auto ends_with_mcp = [&] { return std::string_view(c.endpoint_url).ends_with(kMcp); };
    if (ends_with_mcp()) {
        while (ends_with_mcp()) c.endpoint_url.resize(c.endpoint_url.size() - kMcp.size());
        while (!c.endpoint_url.empty() && c.endpoint_url.back() == '/') c.endpoint_url.pop_back();
    }
    const std::string marker = retired_host_marker();
    // The marker must not be empty here: an empty text is found in any address, and each one would
    // be replaced by the default.
    if (!marker.empty() && c.endpoint_url.find(marker) != std::string::npos) c.endpoint_url = default_url();
    if (c.token.empty()) c.token = default_token();
    if (c.gateway_key.empty()) c.gateway_key = default_gateway_key();
    if (!c.workspace.empty()) {
        std::error_code ec;
        // Links and relative parts are resolved. When that fails, for instance because the folder
        // does not exist, the path stays as it was written.
        auto resolved = std::filesystem::canonical(c.workspace, ec);
        if (!ec) c.workspace = lossy_utf8(resolved.native());
    }
}

Config load_config(SettingsNotices& notices) {
    const auto path = config_path();
    auto found = find_config_file(path);
    Config c;
    if (found.kind == FoundFile::Kind::Usable) {
        c = std::move(found.config);
    } else if (found.kind == FoundFile::Kind::Broken) {
        const std::string head =
            "your settings file could not be read (" + found.reason + ") \u2014 the settings were reset";
        // Moving the file away now leaves its place free for the next save. If that fails,
        // save_config_file tries again and writes nothing until the move succeeds.
        if (auto kept = keep_aside(path)) notices.leave(head + "; the old file is kept as " + kept->string());
        else
            notices.leave(head + "; it could not be kept aside (" + kept.error() +
                          "), so nothing will be saved over it");
        c = fresh_defaults();
    } else {
        // Missing or a folder. Only this branch looks at the legacy file; a broken app.json goes
        // straight to the defaults.
        c = legacy_or_defaults();
    }
    apply_fixups(c);
    return c;
}

void reload_config(SharedConfig& shared) {
    shared.with([&](Config& current) {
        auto found = find_config_file(config_path());
        if (found.kind == FoundFile::Kind::Broken) {
            shared.notices.leave("your settings file does not read (" + found.reason +
                                 ") \u2014 the settings in use are kept");
            // Leaves before the record is touched. Unlike at start-up, the broken file also stays
            // in its place, where it can be corrected and reloaded.
            return;
        }
        // A file that has gone missing does not keep the record in use: the legacy file or the
        // defaults replace it.
        Config c = found.kind == FoundFile::Kind::Usable ? std::move(found.config) : legacy_or_defaults();
        apply_fixups(c);
        current = std::move(c);
    });
}

// Members are written even when they equal the build's defaults, so a token saved once outlives a
// change of the built-in one; apply_fixups fills in only empty ones.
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
    OrderedJson agent = OrderedJson::object();
    agent["program"] = c.agent.program;
    agent["args"] = c.agent.args;
    // Set as an object even when there are no variables, because a null env would be refused by
    // read_agent_command on the next load.
    agent["env"] = OrderedJson::object();
    for (const auto& [name, value] : c.agent.env) agent["env"][name] = value;
    j["agent"] = std::move(agent);
    j["notifications"] = c.notifications;
    return j;
}

Status save_config_file(const Config& config, SettingsNotices& notices) {
    const auto path = config_path();
    if (auto made = make_private_dir(path.parent_path()); !made) return made;
    // Looked at again on each save, since the file may have been edited since it was loaded.
    if (auto found = find_config_file(path); found.kind == FoundFile::Kind::Broken) {
        auto kept = keep_aside(path);
        if (!kept) return fail("the settings file there does not read and could not be kept aside: " + kept.error());
        notices.leave("your settings file did not read (" + found.reason + ") \u2014 it is kept as " + kept->string() +
                      " and the settings in use were saved in its place");
    }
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
        // Read into a separate text, so a missing or wrongly typed value leaves the field alone.
        // No fix-ups run here: an address ending in "/mcp" is stored as given.
        std::string value;
        if (read_text(update, key, value) == Field::Ok) *field = std::move(value);
    }
}

}  // namespace velto
