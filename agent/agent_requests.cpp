/*
 * Turns one request from the agent into one JSON-RPC response, and does the file work or the
 * policy check it asks for on the way. answer_agent_request settles the id first, then picks a
 * handler by method name; each handler checks its own parameters before it acts. Permission
 * requests are reduced to a kind and a subject, judged by permission_verdict, and the verdict is
 * mapped back onto one of the options the agent offered. No state is kept between requests: the
 * settings file is read again for each permission, so an edited policy counts from the next
 * request on.
 */
#include "agent/agent_requests.h"

#include <cstdint>
#include <optional>

#include "agent/permission_rules.h"
#include "agent/workspace_files.h"
#include "agent_wire/agent_protocol.h"
#include "agent_wire/json_rpc.h"
#include "common/files.h"
#include "common/paths.h"

namespace velto {

namespace {

using rpc::ErrorCode;

// Failed leaves the switch and shares the final return, so a fault without a code of its own is
// reported as an internal error.
rpc::ErrorCode code_of(FileFault fault) {
    switch (fault) {
        case FileFault::Refused: return ErrorCode::InvalidParams;
        case FileFault::NotFound: return ErrorCode::ResourceNotFound;
        case FileFault::Failed: break;
    }
    return ErrorCode::InternalError;
}

// An absent or null member means "not given" and is no error. A member that is no valid count
// raises `bad`, and the number returned then means nothing, so the caller must test `bad` before
// using it. The flag is never cleared here, which lets one flag gather the result of several
// calls.
std::optional<std::uint64_t> optional_count(const Json& params, const char* key, bool& bad) {
    const Json* v = member(params, key);
    if (!v || v->is_null()) return std::nullopt;
    std::uint64_t n = 0;
    if (read_u64(params, key, n) != Field::Ok) bad = true;
    return n;
}

// The protocol's tool kinds folded onto the policy's three kinds; other kinds keep their name.
std::string policy_kind(const std::string& tool_kind) {
    // The result is also the key looked up under "permission" in the settings: "delete" is judged
    // by the "edit" rules, while "fetch" is looked up as "fetch". "bash" moreover makes
    // answer_permission take the command, not a path, as the subject.
    if (tool_kind == "read" || tool_kind == "search") return "read";
    if (tool_kind == "edit" || tool_kind == "delete" || tool_kind == "move") return "edit";
    if (tool_kind == "execute") return "bash";
    return tool_kind.empty() ? "other" : tool_kind;
}

// The command may come as one text or as a list of words: ["git", "status"] becomes "git status",
// the form the policy's patterns are written in. The title stands in when rawInput holds no
// command of either shape.
std::string command_of(const Json& tool_call) {
    if (const Json* raw = member(tool_call, "rawInput")) {
        if (const Json* cmd = member(*raw, "command")) {
            if (cmd->is_string()) return cmd->get<std::string>();
            if (cmd->is_array()) {
                std::string joined;
                for (const auto& part : *cmd) {
                    if (!part.is_string()) continue;
                    if (!joined.empty()) joined += ' ';
                    joined += part.get<std::string>();
                }
                return joined;
            }
        }
    }
    return text_or(tool_call, "title");
}

// Sources are tried in order: the call's locations, then the path keys of rawInput, then the
// title. Empty texts are passed over, so locations with the paths "" and "/w/a" give "/w/a".
std::string path_of(const Json& tool_call) {
    if (const Json* locations = member(tool_call, "locations"); locations && locations->is_array())
        for (const auto& loc : *locations)
            if (std::string p = text_or(loc, "path"); !p.empty()) return p;
    if (const Json* raw = member(tool_call, "rawInput"))
        for (const char* key : {"path", "file_path", "abs_path"})
            if (std::string p = text_or(*raw, key); !p.empty()) return p;
    return text_or(tool_call, "title");
}

// A file that cannot be read, does not parse or holds no object becomes a null value.
// permission_verdict finds neither a mode nor rules in that, and so denies.
Json settings_from(const std::filesystem::path& file) {
    auto text = read_settings_file(file);
    if (!text) return Json();
    auto parsed = parse_json(*text);
    return parsed && parsed->is_object() ? *parsed : Json();
}

Json answer_permission(const Json& id, const Json& params, const std::filesystem::path& settings_file) {
    const Json* options = member(params, "options");
    const Json* tool_call = member(params, "toolCall");
    // Both members are needed before anything is judged: the tool call to form the subject, the
    // options because the answer must name one of them.
    if (!options || !options->is_array() || !tool_call || !tool_call->is_object())
        return rpc::error(id, ErrorCode::InvalidParams, "invalid params");
    const std::string kind = policy_kind(text_or(*tool_call, "kind"));
    const std::string subject = kind == "bash" ? command_of(*tool_call) : path_of(*tool_call);
    const Verdict verdict = permission_verdict(settings_from(settings_file), kind, subject);

    // Only one-shot grants: an "always" grant would outlive the policy's later deny rules.
    const std::vector<const char*> wanted = verdict == Verdict::Allow
                                                ? std::vector<const char*>{"allow_once"}
                                                : std::vector<const char*>{"reject_once", "reject_always"};
    // The outer loop runs over the wanted kinds, so their order decides and not the agent's:
    // offered reject_always and then reject_once, the answer is reject_once. An option whose id is
    // not a text is skipped and the search goes on.
    for (const char* want : wanted)
        for (const auto& option : *options)
            if (text_or(option, "kind") == want) {
                if (const Json* oid = member(option, "optionId"); oid && oid->is_string())
                    return rpc::result(id, agent_wire::permission_selected(*oid));
            }
    // Also reached when the policy allows the call but the agent offered no allow_once, for
    // example only allow_always.
    return rpc::result(id, agent_wire::permission_cancelled());
}

Json answer_read(const Json& id, const Json& params, const std::string& workspace) {
    const std::string path = text_or(params, "path");
    // The flag starts with the check of the path, and the two counts below can only raise it, so
    // one test covers all three parameters before the file is touched.
    bool bad = !member(params, "path") || !member(params, "path")->is_string();
    const auto line = optional_count(params, "line", bad);
    const auto limit = optional_count(params, "limit", bad);
    if (bad) return rpc::error(id, ErrorCode::InvalidParams, "invalid params");
    auto text = read_workspace_text(workspace, path, line, limit);
    // The result holds either the text or a FileError; the std::get below relies on this return
    // having dealt with the error.
    if (auto* e = std::get_if<FileError>(&text)) return rpc::error(id, code_of(e->fault), e->text);
    return rpc::result(id, agent_wire::read_text_file_result(std::move(std::get<std::string>(text))));
}

Json answer_write(const Json& id, const Json& params, const std::string& workspace) {
    const Json* path = member(params, "path");
    const Json* content = member(params, "content");
    // Only the types are checked, so an empty text is accepted as content.
    if (!path || !path->is_string() || !content || !content->is_string())
        return rpc::error(id, ErrorCode::InvalidParams, "invalid params");
    auto done = write_workspace_text(workspace, path->get<std::string>(), content->get<std::string>());
    if (auto* e = std::get_if<FileError>(&done)) return rpc::error(id, code_of(e->fault), e->text);
    return rpc::result(id, agent_wire::write_text_file_result());
}

}  // namespace

Json answer_agent_request(const Json& request, const std::string& workspace,
                          const std::filesystem::path& settings_file) {
    // Static because `id` below is a reference: it must refer to something that lives on when the
    // request has no id. Such a request is answered with a null id.
    static const Json kNoId;
    const Json* idp = member(request, "id");
    // An id is a text, a number or null; any other value is not echoed back (nor copied).
    if (idp && !rpc::is_usable_id(*idp)) return rpc::error(kNoId, ErrorCode::InvalidRequest, "invalid request");
    const Json& id = idp ? *idp : kNoId;
    const std::string method = text_or(request, "method");
    static const Json kNoParams = Json::object();
    const Json* p = member(request, "params");
    // Missing params become an empty object, so a handler reports its missing members as invalid
    // params and needs no null check of its own.
    const Json& params = p ? *p : kNoParams;
    if (method == agent_wire::kRequestPermission) return answer_permission(id, params, settings_file);
    if (method == agent_wire::kReadTextFile) return answer_read(id, params, workspace);
    if (method == agent_wire::kWriteTextFile) return answer_write(id, params, workspace);
    return rpc::error(id, ErrorCode::MethodNotFound, "method not found");
}

Json answer_in_cancelled_turn(const Json& request, const std::string& workspace,
                              const std::filesystem::path& settings_file) {
    const std::string method = text_or(request, "method");
    const Json* idp = member(request, "id");
    // An id that is present but unusable falls through to answer_agent_request, which turns it
    // away with a null id before it looks at the method.
    const bool usable_id = idp && rpc::is_usable_id(*idp);
    if (usable_id && method == agent_wire::kRequestPermission)
        return rpc::result(*idp, agent_wire::permission_cancelled());
    if (usable_id && method == agent_wire::kWriteTextFile)
        return rpc::error(*idp, ErrorCode::InvalidRequest, "the turn was cancelled");
    return answer_agent_request(request, workspace, settings_file);
}

// The same file agent_settings.cpp changes: the user's gateway and model sit in one object with
// the permission policy, so a writer must keep the members it does not know.
std::filesystem::path agent_settings_path() { return zeph_dir() / "settings.json"; }

}  // namespace velto
