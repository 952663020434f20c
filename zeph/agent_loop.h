#pragma once
// One turn of zeph's work: the conversation goes to the model, the tools it asks for run, their
// results go back, and so on until the model answers without tools, the step limit is reached,
// the turn is cancelled or the gateway fails. Runs on the caller's thread; the hooks are called
// on it too, in the order things happen.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "zeph/cancel.h"
#include "zeph/tools.h"

namespace velto::zeph {

struct TurnUsage {
    std::uint64_t tokens = 0;
    std::optional<double> cost;
    std::string currency = "USD";

    // {"used": tokens, "cost": {"amount", "currency"}}; "cost" only when the gateway gave one.
    Json to_json() const;
};

struct TurnHooks {
    std::function<void(const std::string& text)> on_text = [](const std::string&) {};
    std::function<void(const std::string& id, const ToolLabel& label)> on_tool_start = [](const std::string&,
                                                                                          const ToolLabel&) {};
    std::function<void(const std::string& id, bool ok)> on_tool_end = [](const std::string&, bool) {};
    std::function<void(const TurnUsage& usage)> on_usage = [](const TurnUsage&) {};
};

enum class TurnEnd { Answered, Cancelled, StepLimit, Failed };

struct TurnOutcome {
    TurnEnd end = TurnEnd::Failed;
    // The model's last reply (Answered), or nothing.
    std::string answer;
    // For StepLimit and Failed: one sentence for the user.
    std::string message;
    TurnUsage usage;
};

struct TurnSetup {
    // Canonical path of the workspace.
    std::filesystem::path root;
    std::string model;
    std::string key;
};

// The first message of every conversation: who zeph is and where it works.
Json system_message(const std::filesystem::path& root);

// Runs one turn of `prompt` on `messages` (the conversation so far, system message first) and
// leaves the turn's messages in it, so that the next turn goes on from there.
TurnOutcome run_turn(Json& messages, const std::string& prompt, const TurnSetup& setup, const TurnHooks& hooks,
                     const CancelToken& cancel);

}  // namespace velto::zeph
