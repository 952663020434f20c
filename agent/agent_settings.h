#pragma once
// The two members of the agent's settings file (HOME/.zeph/settings.json) that the user chooses
// in the window: the AI gateway address ("gateway_url") and the model ("model"). Every other
// member of the file is kept as it is. Thread-safe: this process's writes of the file take turns.
#include <functional>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace velto {

struct AgentChoice {
    std::string gateway_url;  // empty: the agent's own default
    std::string model;        // empty: the app's default model
};

// What the file names; empty texts where it names nothing or cannot be read.
AgentChoice read_agent_choice();

// Writes both members, removing the one given empty; the error is a sentence (a file that is
// there but is not a JSON object is left alone).
Status save_agent_choice(std::mutex& turn, const AgentChoice& choice);

// Why a change of the file failed: it is there but is not a JSON object (and is left byte for
// byte), or it could not be written.
enum class AgentSettingsFailure { NotAnObject, NotWritten };
struct AgentSettingsError {
    AgentSettingsFailure kind;
    std::string sentence;
};

// Applies `change` to the file's object (an empty one when there is no file) and writes it back
// atomically, in turn with every other write of this process, so no member another write set is
// lost. Nothing when it worked.
// `turn` is held for the whole change, so that two changes in this process never interleave.
std::optional<AgentSettingsError> change_agent_settings(std::mutex& turn, const std::function<void(Json&)>& change);

}  // namespace velto
