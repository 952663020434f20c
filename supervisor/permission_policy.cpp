/*
 * Builds the allow and deny patterns for read, edit and bash, puts them into the agent's settings
 * and reports the result as an IDLE event.
 */
#include "supervisor/permission_policy.h"

#include "agent/agent_settings.h"
#include "events/emit.h"

namespace velto {

Json permission_policy() {
    return Json{
        {"read", {{"*", "allow"}}},
        {"edit", {{"*", "allow"}}},
        {"bash",
         {{"*", "allow"}, {"curl * | *sh", "deny"}, {"rm -rf /*", "deny"}, {"rm -rf ~*", "deny"}, {"sudo *", "deny"}}}};
}

void write_permission_policy(AppHandle& app, std::mutex& turn) {
    auto failed = change_agent_settings(turn, [](Json& settings) {
        // Only these two members are assigned. "permission" is replaced whole, so rules added
        // under it by hand do not survive the next write.
        settings["permission_mode"] = "auto";
        settings["permission"] = permission_policy();
    });
    if (!failed) emit(app, "IDLE", "zeph permission policy: ADR 0017 matrix active", "");
    else if (failed->kind == AgentSettingsFailure::NotAnObject)
        emit(app, "IDLE", "zeph settings.json unparsable \u2014 permission policy NOT written (left untouched)", "");
    else emit(app, "IDLE", "zeph permission policy NOT written: " + failed->sentence, "err");
}

}  // namespace velto
