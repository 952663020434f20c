#pragma once
// Every duration of the system in one record. Production uses the real values; tests shrink them.
#include <chrono>

namespace velto {

struct Timing {
    using ms = std::chrono::milliseconds;

    // Work loop: the pace of its housekeeping (settings reload, log shipping); work wakes it at once.
    ms round_wait{5'000};
    // After "nothing to do", the next plan request starts at once, but no sooner than this after the
    // last one began, so a server that answers at once is not asked in a tight loop.
    ms ask_again_gap{5'000};
    // While the server shows a gate or a pause, how often it is asked again: a gate passed elsewhere
    // (the browser, the operators) shows within this and one request.
    ms gate_recheck{3'000};
    // After a failed plan request the next waits this long, doubling with every further failure up
    // to retry_most; any good answer starts it over.
    ms retry_first{5'000};
    ms retry_most{300'000};
    // Plan exchange. The pause before each poll of a server that holds no poll open.
    ms plan_poll{8'000};
    // A server that holds a poll open until it has something to say: the longest wait taken from it
    // (it offers its own, in whole seconds), and how much longer than the wait its answer may take.
    ms plan_wait_most{60'000};
    ms plan_wait_margin{15'000};
    ms plan_deadline{600'000};
    ms plan_post_limit{60'000};
    ms plan_get_limit{30'000};
    // Activity shipping
    ms log_limit{15'000};
    // Account linking
    ms link_start_limit{20'000};
    ms link_status_limit{20'000};
    ms link_poll{3'000};
    ms link_deadline{600'000};
    // How long the browser opener may take to say it failed
    ms browser_wait{5'000};
    // Agent
    ms init_limit{15'000};
    ms session_limit{30'000};
    // Settings' Test: the one request to the model server.
    ms model_check_limit{10'000};
    // How long a chat message or a delivery waits for the agent that is still starting beside the
    // loop: longer than its start and its session may take together, so the start ends first.
    ms agent_start_wait{50'000};
    ms turn_budget{1'800'000};
    ms turn_slice{30'000};
    ms ask_poll{1'000};
    ms ask_deadline{900'000};
    // How often a wait on the agent looks at a stop request (a killed agent ends it at once anyway).
    ms stop_check{250};
    // How long a cancelled turn has to end by itself before its agent's process group is ended.
    ms cancel_grace{3'000};
    // Each git command on the workspace (a snapshot, the reset, setting up a repository, the history)
    ms git_limit{60'000};
    // Self-update
    ms update_feed_limit{30'000};
    ms update_download_limit{600'000};
    ms restart_pause{2'000};
    // How long a newly installed version has to show that it starts, and how often that is looked at.
    ms update_start_limit{30'000};
    ms update_start_poll{100};
    // Start-up: how long a second start waits for the running copy to take its request
    ms instance_reach{3'000};
    // Quitting: every thread the app owns has ended within this, whatever was in flight.
    ms quit_limit{2'000};

    static Timing production() { return Timing{}; }
};

}  // namespace velto
