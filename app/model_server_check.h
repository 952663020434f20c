#pragma once
// Settings' Test for the model: one small request to the model server the agent will think with
// (its list of models), and one sentence on what came back. Runs on the calling thread within
// timing.model_check_limit; thread-safe.
#include <string>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/timing.h"
#include "state/config.h"
#include "supervisor/model_in_use.h"

namespace velto {

// What the model server said: the sentence on success, or why it could not be asked or refused.
Result<std::string> check_model_server(const ModelInUse& model, const Config& config, const Timing& timing,
                                       const CancelToken* cancel);

}  // namespace velto
