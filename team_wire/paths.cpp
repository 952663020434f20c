/*
 * Builds the two polling paths, taking id and code as given: plan "7" with wait 20 becomes
 * "/plan/7?wait=20"; wait 0 adds no query.
 */
#include "team_wire/paths.h"

namespace velto::team_wire {

std::string plan_poll_path(const std::string& plan_id, std::uint64_t wait_sec) {
    std::string path = kPlanPollPrefix + plan_id;
    if (wait_sec > 0) path += std::string("?") + kPlanPollWait + "=" + std::to_string(wait_sec);
    return path;
}

std::string link_status_path(const std::string& code) { return std::string(kLinkStatusPath) + "?code=" + code; }

}  // namespace velto::team_wire
