#pragma once
// The model the agent will think with, as this machine's settings make it, and where each part
// comes from: the settings view shows it, and the loop takes no task the agent cannot do for lack
// of one. Reads the agent's settings file and the app's environment; thread-safe.
#include <string>

#include "state/config.h"

namespace velto {

struct ModelInUse {
    // Another ACP agent chooses its model by itself; the rest is then empty.
    bool own_agent = false;
    std::string model;
    std::string model_from;
    std::string gateway_url;
    std::string gateway_from;
    // The user named the gateway: a model server of theirs, which may need no key.
    bool gateway_chosen = false;
    // Where the key comes from; empty when there is none.
    std::string key_from;

    // A key, a gateway the user chose (a model server needs no key) or one on this machine.
    bool usable() const;
};

ModelInUse model_in_use(const Config& config);

// One line for the settings view: the model, its address and where each comes from.
std::string model_in_use_line(const ModelInUse& model);

// What the settings view says when the agent has no usable model.
inline constexpr const char* kNoModelSentence =
    "The agent has no model to think with yet: give it an AI gateway key, or the address of a model "
    "server that needs none (such as http://127.0.0.1:11434/v1).";

// The status line of a loop that takes no task for lack of a model.
inline constexpr const char* kNoModelStatus =
    "no model to think with, so no task is taken \u2014 give the agent an AI gateway key or a model "
    "server in Settings";

}  // namespace velto
