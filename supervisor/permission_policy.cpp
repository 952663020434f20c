#include "supervisor/permission_policy.h"

#include <cerrno>

#include "common/files.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "agent/agent_requests.h"
#include "events/emit.h"

namespace velto {

Json permission_policy() {
    return Json{{"read", {{"*", "allow"}}},
                {"edit", {{"*", "allow"}}},
                {"bash",
                 {{"*", "allow"},
                  {"curl * | *sh", "deny"},
                  {"rm -rf /*", "deny"},
                  {"rm -rf ~*", "deny"},
                  {"sudo *", "deny"}}}};
}

namespace {
// The settings to extend, or nothing when the existing file must be left alone.
std::optional<Json> current_settings(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return Json::object();
    auto bytes = read_settings_file(path);
    if (!bytes) return std::nullopt;
    auto parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}
}  // namespace

void write_permission_policy(AppHandle& app) {
    const auto path = agent_settings_path();
    auto settings = current_settings(path);
    if (!settings) {
        emit(app, "IDLE", "zeph settings.json unparsable \u2014 permission policy NOT written (left untouched)", "");
        return;
    }
    (*settings)["permission_mode"] = "auto";
    (*settings)["permission"] = permission_policy();
    (void)make_dirs(path.parent_path());
    if (write_file_atomic(path, dump_pretty(*settings)))
        emit(app, "IDLE", "zeph permission policy: ADR 0017 matrix active", "");
}

}  // namespace velto
