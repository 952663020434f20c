#pragma once
// Answers to the requests an agent sends to the client, so that an agent waiting on one never
// hangs. Free functions; thread-safe as far as the file system is.
#include <filesystem>
#include <string>

#include "common/json.h"

namespace velto {

// The whole JSON-RPC response to one request from the agent (rpc::is_request; a notification is
// never answered):
// - "session/request_permission": the agent's own allow_once option when the permission policy
//   in `settings_file` allows the tool call, its reject option when it does not ("cancelled"
//   when no fitting option was offered); an unreadable settings file allows nothing;
// - "fs/read_text_file", "fs/write_text_file": served for absolute paths that resolve inside
//   `workspace`, else a JSON-RPC error;
// - any other method: error -32601 "method not found";
// - an id that is neither a text, a number nor null: error -32600 "invalid request" with a null id.
Json answer_agent_request(const Json& request, const std::string& workspace,
                          const std::filesystem::path& settings_file);

// The answer once the turn the request belongs to was cancelled: a permission is "cancelled" and a
// file write refused; anything else as answer_agent_request.
Json answer_in_cancelled_turn(const Json& request, const std::string& workspace,
                              const std::filesystem::path& settings_file);

// HOME/.zeph/settings.json, the agent's settings file that holds its permission policy.
std::filesystem::path agent_settings_path();

}  // namespace velto
