#pragma once
// The app's requests to the team server: each one's method and path, as the app sends them and the
// server routes them. Pure; thread-safe.
#include <cstdint>
#include <string>

namespace velto::team_wire {

enum class AppRequest { Plan, PlanPoll, Log, LinkStart, LinkStatus };

// POST the machine's situation; the answer is what to do next, or a plan id to poll.
inline constexpr const char* kPlanPath = "/plan";
// GET "/plan/<id>": a held plan request, until its answer comes.
inline constexpr const char* kPlanPollPrefix = "/plan/";
// POST a batch of activity events and log lines.
inline constexpr const char* kLogPath = "/log";
// POST the machine's name to begin linking it to an account; GET "?code=" for how it stands.
inline constexpr const char* kLinkStartPath = "/link/start";
inline constexpr const char* kLinkStatusPath = "/link/status";

struct AppRoute {
    AppRequest request;
    const char* method;
    // The server's pattern for the path; "/plan/<id>" captures the id.
    const char* pattern;
};

// Every request the app makes, so the server routes exactly these.
inline constexpr AppRoute kAppRoutes[] = {
    {AppRequest::Plan, "POST", kPlanPath},
    {AppRequest::PlanPoll, "GET", "/plan/([^/]+)"},
    {AppRequest::Log, "POST", kLogPath},
    {AppRequest::LinkStart, "POST", kLinkStartPath},
    {AppRequest::LinkStatus, "GET", kLinkStatusPath},
};

// The path the app polls a held plan request at; with a wait (seconds, see plan_answer::kWait) the
// server holds the poll open that long at most.
std::string plan_poll_path(const std::string& plan_id, std::uint64_t wait_sec = 0);
// The query member that carries the wait.
inline constexpr const char* kPlanPollWait = "wait";
// The path the app asks how a link stands at.
std::string link_status_path(const std::string& code);

}  // namespace velto::team_wire
