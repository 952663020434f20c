/*
 * Reads and changes the agent's settings file as one JSON object. Each change goes through
 * change_agent_settings, which takes the lock, loads the current object, lets the callback edit it
 * and writes the whole object back; members the callback leaves alone survive because they were
 * loaded with the rest. save_agent_choice is one such callback, and read_agent_choice only loads.
 */
#include "agent/agent_settings.h"

#include <mutex>
#include <system_error>

#include "agent/agent_requests.h"
#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"

namespace velto {
namespace {

// The file's object, an empty one when there is no file, or why it cannot be used.
Result<Json> current_settings() {
    const auto path = agent_settings_path();
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing counts as present:
    // it ends in the read error below and is not taken for "no file".
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return Json::object();
    auto bytes = read_settings_file(path);
    if (!bytes)
        return fail("the agent's settings file " + path.string() + " cannot be read (" + bytes.error() +
                    ") \u2014 fix or remove it, then save again");
    auto parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object())
        return fail("the agent's settings file " + path.string() +
                    " is not a JSON object \u2014 fix or remove it, then save again");
    return std::move(*parsed);
}

}  // namespace

AgentChoice read_agent_choice() {
    auto settings = current_settings();
    // An unusable file is no error for a reader; it looks like one that names nothing.
    if (!settings) return {};
    return {trim(text_or(*settings, "gateway_url")), trim(text_or(*settings, "model"))};
}

std::optional<AgentSettingsError> change_agent_settings(std::mutex& turn, const std::function<void(Json&)>& change) {
    // Taken before the file is read. Were only the write locked, two changes could start from the
    // same object and the later write would undo the earlier one.
    std::lock_guard held(turn);
    auto settings = current_settings();
    // Returns before `change` is called, so a callback can count on being given an object.
    if (!settings) return AgentSettingsError{AgentSettingsFailure::NotAnObject, settings.error()};
    change(*settings);
    const auto path = agent_settings_path();
    auto written = make_private_dir(path.parent_path());
    if (written) written = write_file_atomic(path, dump_pretty(*settings));
    if (!written)
        return AgentSettingsError{AgentSettingsFailure::NotWritten,
                                  "the agent's settings could not be saved (" + written.error() + ")"};
    return std::nullopt;
}

Status save_agent_choice(std::mutex& turn, const AgentChoice& choice) {
    auto failed = change_agent_settings(turn, [&](Json& settings) {
        auto put = [&](const char* key, const std::string& value) {
            // Empty means "use the default", which the file expresses by the member's absence;
            // erasing a key that is not there does nothing.
            if (value.empty()) settings.erase(key);
            else settings[key] = value;
        };
        put("gateway_url", choice.gateway_url);
        put("model", choice.model);
    });
    if (failed) return fail(failed->sentence);
    return ok_status();
}

}  // namespace velto
