#pragma once
// The agent setting in the settings view: what the page is shown of it (values of the extra
// variables never: they may hold keys), reading the page's changes, and the Test button.
// Plain functions; thread-safe.
#include "common/json.h"
#include "common/result.h"
#include "core/app_handle.h"
#include "core/page_replies.h"
#include "core/shared_state.h"
#include "state/config.h"

namespace velto {

// The program, its arguments and each variable's name with a hint of its value; an empty program
// is the built-in zeph.
using AgentSettingView = contract::reply::GetSettings::Agent;
AgentSettingView agent_setting_view(const AgentCommand& agent);

// The command line the page's object names, checked whole: {"program": text, "args": [texts],
// "env": {name: text, or null to keep the value `current` has}}. An empty program is zeph (and
// takes neither arguments nor variables). The error is a sentence for the settings view.
Result<AgentCommand> read_agent_setting(const Json& given, const AgentCommand& current);

// Starts the agent `given` names (null: the saved one) in the workspace, asks "initialize" within
// timing.init_limit and ends it: its name, version and a line that says it is ready, or why not.
contract::reply::TestAgent test_agent(AppHandle& app, SharedState& state, const Json& given);

}  // namespace velto
