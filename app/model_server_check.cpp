#include "app/model_server_check.h"

#include <cstdlib>

#include "agent/agent_error.h"
#include "common/json.h"
#include "common/utf8.h"
#include "team_client/address.h"
#include "team_client/http_client.h"

namespace velto {
namespace {

// An answer's list of models is read only this far; a server that sends more is not believed.
constexpr std::size_t kMaxModelsAnswer = 1u << 20;
constexpr std::size_t kShownModels = 3;

// The ids of an OpenAI-style list of models ({"data": [{"id": ...}, ...]}).
std::vector<std::string> model_ids(const std::string& body) {
    std::vector<std::string> ids;
    const Json answer = Json::parse(body, nullptr, false);
    if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) return ids;
    for (const Json& entry : answer["data"])
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) ids.push_back(entry["id"]);
    return ids;
}

}  // namespace

Result<std::string> check_model_server(const ModelInUse& model, const Config& config, const Timing& timing,
                                       const CancelToken* cancel) {
    std::string url = model.gateway_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    const std::string where = "the model server at " + url;
    std::string key = config.gateway_key;
    if (key.empty())
        if (const char* exported = std::getenv("AI_GATEWAY_API_KEY")) key = exported;
    // The agent sends its key only over https or to this machine; so does this check.
    if (!key.empty() && !is_https_or_loopback(url))
        return fail(where + " would get the key over plain http: give an https:// address");
    if (!is_web_address(url)) return fail(where + " is no http:// or https:// address");

    HttpRequest request;
    request.url = url + "/models";
    request.limit = timing.model_check_limit;
    request.max_bytes = kMaxModelsAnswer;
    request.cancel = cancel;
    if (!key.empty()) {
        request.headers.push_back("Authorization: Bearer " + key);
        request.carries = Carries::Secret;
    }
    HttpClient client;
    auto answer = client.perform(request);
    if (!answer) return fail(where + " did not answer: " + cut_bytes(answer.error(), 160));
    if (answer->status == 401 || answer->status == 403)
        return fail(where + " refused the key (HTTP " + std::to_string(answer->status) + ")");
    // A model server the user named must know the model; the built-in gateway may name its models
    // otherwise, so for it the answer is only told.
    const auto judged = [&](std::string sentence) -> Result<std::string> {
        if (model.gateway_chosen) return fail(std::move(sentence));
        return sentence;
    };
    if (answer->status != 200)
        return judged(where + " answered HTTP " + std::to_string(answer->status) + " to a request for its models");
    const auto ids = model_ids(answer->body);
    if (ids.empty()) return std::string(where + " answered");
    for (const auto& id : ids)
        if (id == model.model) return where + " answered and has " + model.model;
    std::string listed;
    for (std::size_t i = 0; i < ids.size() && i < kShownModels; ++i)
        listed += (i ? ", " : "") + cut_bytes(one_line(ids[i]), 60);
    if (ids.size() > kShownModels) listed += ", \u2026";
    return judged(where + " answered, but has no model " + model.model + " (it has " + listed + ")");
}

}  // namespace velto
