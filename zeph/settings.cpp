/*
 * Builds one Settings value from the settings file, or a restricted one when the file is absent,
 * unreadable or not a JSON object. load_settings puts the build's gateway in place first and takes
 * values from the file only once it has parsed, so an early return still leaves a usable value.
 * The cause of such a return is written into the policy's reason, which is given when an edit or
 * command is denied.
 */
#include "zeph/settings.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "common/build_settings.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace velto::zeph {

std::filesystem::path settings_path() { return zeph_dir() / "settings.json"; }

std::string default_gateway_url() { return ZEPH_DEFAULT_GATEWAY_URL; }

namespace {

// A positive whole number from the settings, else the fallback.
template <class T>
T positive_or(const Json& settings, const char* key, T fallback) {
    std::uint64_t value = 0;
    // Zero counts as unset, so writing 0 does not switch a limit off; a value that does not read
    // as an unsigned number falls back too.
    if (read_u64(settings, key, value) != Field::Ok || value == 0) return fallback;
    return static_cast<T>(value);
}

Limits read_limits(const Json& s) {
    Limits d;
    Limits l;
    // Capped while still 64 bits wide and only then narrowed: 5000000000 becomes 1000 rather than
    // an unrelated int.
    l.max_steps =
        static_cast<int>(std::min<std::uint64_t>(positive_or<std::uint64_t>(s, "max_steps", d.max_steps), 1000));
    l.command_timeout = Limits::ms(positive_or<std::int64_t>(s, "command_timeout_ms", d.command_timeout.count()));
    l.command_output_bytes = positive_or<std::size_t>(s, "command_output_bytes", d.command_output_bytes);
    l.command_flood_bytes = positive_or<std::size_t>(s, "command_flood_bytes", d.command_flood_bytes);
    l.read_bytes = positive_or<std::size_t>(s, "read_limit_bytes", d.read_bytes);
    l.prompt_bytes = positive_or<std::size_t>(s, "prompt_limit_bytes", d.prompt_bytes);
    l.gateway_idle = Limits::ms(positive_or<std::int64_t>(s, "gateway_idle_ms", d.gateway_idle.count()));
    l.gateway_total = Limits::ms(positive_or<std::int64_t>(s, "gateway_total_ms", d.gateway_total.count()));
    return l;
}

}  // namespace

Settings load_settings() {
    Settings out;
    out.gateway_url = default_gateway_url();
    const auto path = settings_path();

    std::error_code ec;
    // With ec given, exists reports an error as false, so a path that cannot be looked at ends
    // here too.
    if (!std::filesystem::exists(path, ec)) {
        out.policy = Policy::read_only("there is no settings file (" + path.string() + "), so only reading is allowed");
        return out;
    }
    const auto text = read_settings_file(path);
    if (!text) {
        out.policy = Policy::read_only("the settings file (" + path.string() + ") could not be read (" + text.error() +
                                       "), so only reading is allowed");
        return out;
    }
    const auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) {
        out.policy = Policy::read_only("the settings file (" + path.string() +
                                       ") is not a JSON object, so only reading is allowed");
        return out;
    }
    // The gateway, model and limits below are taken even when this gives a read-only policy.
    out.policy = Policy::from_settings(*parsed);
    const std::string url = text_or(*parsed, "gateway_url");
    // A blank address keeps the build's gateway set above.
    if (has_non_space(url)) out.gateway_url = trim(url);
    out.model = trim(text_or(*parsed, "model"));
    out.limits = read_limits(*parsed);
    return out;
}

}  // namespace velto::zeph
