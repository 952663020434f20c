#pragma once
// An answer to one of the app's requests: an HTTP status and a JSON body.
#include <string>

#include "common/json.h"

namespace velto::teamserver {

struct Reply {
    int status = 200;
    Json body = Json::object();
};

inline Reply refusal(int status, std::string error) { return Reply{status, Json{{"error", std::move(error)}}}; }

}  // namespace velto::teamserver
