#include "team_wire/paths.h"

namespace velto::team_wire {

std::string plan_poll_path(const std::string& plan_id) { return kPlanPollPrefix + plan_id; }

std::string link_status_path(const std::string& code) { return std::string(kLinkStatusPath) + "?code=" + code; }

}  // namespace velto::team_wire
