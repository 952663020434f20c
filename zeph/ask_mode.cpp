/*
 * Runs a single turn on a fresh conversation and turns its outcome into output and an exit status.
 * The answer is printed once run_turn is over, not as it streams, and tool titles go to standard
 * error to keep standard output for the answer.
 */
#include "zeph/ask_mode.h"

#include <filesystem>
#include <iostream>

#include "common/utf8.h"
#include "zeph/agent_loop.h"

namespace velto::zeph {

int run_ask(const std::string& prompt, const AgentIdentity& identity) {
    std::error_code ec;
    const auto root = std::filesystem::canonical(std::filesystem::current_path(ec), ec);
    if (ec) {
        std::cerr << "zeph cannot tell which folder it was started in: " << ec.message() << "\n";
        return 1;
    }
    Json messages = Json::array({system_message(root)});
    TurnHooks hooks;
    hooks.on_tool_start = [](const std::string&, const ToolLabel& label) {
        std::cerr << "zeph: " << label.title << "\n";
    };
    const TurnOutcome outcome = run_turn(messages, prompt, {root, identity.model, identity.key}, hooks, CancelToken{});
    switch (outcome.end) {
        case TurnEnd::Answered:
            // A blank answer counts as a failure; past this check the string is not empty, so
            // back() below is valid.
            if (!has_non_space(outcome.answer)) {
                std::cerr << "The model finished without an answer.\n";
                return 1;
            }
            std::cout << outcome.answer;
            if (outcome.answer.back() != '\n') std::cout << '\n';
            std::cout.flush();
            // The flush makes a write failure, such as a full disk, show in the stream state
            // before the status is chosen.
            return std::cout ? 0 : 1;
        case TurnEnd::Cancelled: std::cerr << "The turn was cancelled.\n"; return 1;
        case TurnEnd::StepLimit:
        case TurnEnd::Failed: std::cerr << outcome.message << "\n"; return 1;
    }
    return 1;
}

}  // namespace velto::zeph
