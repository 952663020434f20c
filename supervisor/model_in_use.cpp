/*
 * Works out which model, gateway and key the agent will use, pairing each with a label of its
 * origin. plan_step builds a fresh result on each check and asks usable() whether the loop may
 * take work, so nothing is cached here.
 */
#include "supervisor/model_in_use.h"

#include <cstdlib>

#include "agent/agent_launch.h"
#include "agent/agent_settings.h"
#include "common/build_settings.h"
#include "team_client/address.h"

namespace velto {

bool ModelInUse::usable() const {
    // own_agent must pass by itself, since its other fields stay empty. For zeph, a default
    // gateway on another machine with no key is the case that fails.
    return own_agent || !key_from.empty() || gateway_chosen || is_this_machine(gateway_url);
}

ModelInUse model_in_use(const Config& config) {
    ModelInUse out;
    if (!config.agent.is_zeph()) {
        out.own_agent = true;
        return out;
    }
    const AgentChoice choice = read_agent_choice();
    out.model = choice.model.empty() ? kZephModel : choice.model;
    out.model_from = choice.model.empty() ? "VELTO's default" : "your settings";
    out.gateway_chosen = !choice.gateway_url.empty();
    out.gateway_url = out.gateway_chosen ? choice.gateway_url : ZEPH_DEFAULT_GATEWAY_URL;
    out.gateway_from = out.gateway_chosen ? "your settings" : "the agent's default";
    // The agent is handed the settings' key; with none it keeps the one the app was started with.
    const char* exported = std::getenv("AI_GATEWAY_API_KEY");
    // The settings' key wins over the environment. An exported but empty variable counts as no
    // key, leaving key_from empty, which usable() and model_in_use_line both rely on.
    if (!config.gateway_key.empty())
        out.key_from = config.gateway_key == default_gateway_key() ? "this build" : "your settings";
    else if (exported && *exported) out.key_from = "AI_GATEWAY_API_KEY";
    return out;
}

std::string model_in_use_line(const ModelInUse& model) {
    if (model.own_agent) return "chosen by the agent you named below";
    std::string line =
        model.model + " (" + model.model_from + ") at " + model.gateway_url + " (" + model.gateway_from + "), ";
    line += model.key_from.empty() ? "no key" : "key from " + model.key_from;
    return line;
}

}  // namespace velto
