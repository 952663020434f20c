/*
 * Turns the page's JSON for the agent into a checked command, describes a command with hints in
 * place of its variables' values, and tries a command out by starting it. read_agent_setting reads
 * the program first, because that decides whether arguments and variables count at all. test_agent
 * puts an unsaved setting through the same checks, then finds the agent, starts it in the
 * workspace and reports the first step that fails.
 */
#include "app/agent_setting.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "agent/agent_client.h"
#include "agent/agent_program.h"
#include "app/model_server_check.h"
#include "app/settings_commands.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "snapshots/default_workspace.h"

namespace velto {
namespace {

// The refusals below spell out 64 for both counts, so those texts must change with the numbers.
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxVariables = 64;
constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kMaxLabelBytes = 100;

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Unsigned, because a plain char may be negative: the bytes of UTF-8 letters, 0x80 and up,
        // would then count as below 0x20.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

bool is_variable_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool is_program_file(const std::filesystem::path& p) {
    std::error_code ec;
    // The file type is tested too, since a directory can pass X_OK; the error_code overload
    // answers false for a missing path instead of throwing.
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A name without "/" is looked up on PATH, as the agent's start will.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty entry is skipped, not read as the current directory: "/usr/bin::/bin" tries
        // /usr/bin and then /bin.
        if (!dir.empty() && is_program_file(std::filesystem::path(dir) / name)) return true;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

// An absent, null or blank program is a success with empty text. A bare name is returned as given,
// not as the path it was found at; "bin/agent" has a slash but is not absolute, so it is refused.
Result<std::string> read_program(const Json& given) {
    const auto it = given.find("program");
    if (it == given.end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail("the agent's program must be a text");
    std::string program = trim(it->get_ref<const std::string&>());
    if (program.empty()) return program;
    if (program.size() > kMaxTextBytes || has_control(program)) return fail("the agent's program must be one line");
    // Done before the tests for a slash and a full path: with the home /home/u, "~/bin/a" becomes
    // "/home/u/bin/a". The form "~name/a" is left alone and fails as not absolute.
    if (program == "~" || program.starts_with("~/")) program = home_dir().string() + program.substr(1);
    if (program.find('/') == std::string::npos) {
        if (!on_path(program)) return fail("no program named " + program + " was found on PATH");
        return program;
    }
    if (!std::filesystem::path(program).is_absolute())
        return fail("the agent's program must be a full path, starting with /, or a program name");
    if (!is_program_file(program)) return fail("there is no program at " + program + " that can be run");
    return program;
}

std::string one_label(const Json& info, const char* key) {
    const std::string text = text_or(info, key);
    std::string out;
    // Control characters become spaces so that the label fits in one line; trimming comes after,
    // so a label made of nothing else ends empty.
    for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    return cut_bytes(trim(out), kMaxLabelBytes);
}

}  // namespace

AgentSettingView agent_setting_view(const AgentCommand& agent) {
    AgentSettingView view{.program = agent.program, .args = agent.args};
    for (const auto& [name, value] : agent.env) view.env.push_back({.name = name, .hint = key_hint(value)});
    return view;
}

Result<AgentCommand> read_agent_setting(const Json& given, const AgentCommand& current) {
    if (!given.is_object()) return fail("the agent setting must be a JSON object");
    // Starts empty rather than from `current`: arguments or variables the page leaves out are
    // absent from the result, not kept.
    AgentCommand out;
    auto program = read_program(given);
    if (!program) return fail(program.error());
    out.program = std::move(*program);
    if (out.is_zeph()) return out;  // zeph is started as it ships

    if (const auto args = given.find("args"); args != given.end() && !args->is_null()) {
        if (!args->is_array() || args->size() > kMaxArgs)
            return fail("the agent's arguments must be a list of at most 64 texts");
        for (const Json& a : *args) {
            if (!a.is_string()) return fail("the agent's arguments must be a list of at most 64 texts");
            const std::string& text = a.get_ref<const std::string&>();
            // The system takes arguments and variables as NUL-terminated strings, so a NUL inside
            // would cut the text short.
            if (text.size() > kMaxTextBytes || text.find('\0') != std::string::npos)
                return fail("an argument of the agent is too long or holds a NUL byte");
            out.args.push_back(text);
        }
    }
    if (const auto env = given.find("env"); env != given.end() && !env->is_null()) {
        if (!env->is_object() || env->size() > kMaxVariables)
            return fail("the agent's variables must be an object of at most 64 names");
        for (const auto& [name, value] : env->items()) {
            if (!is_variable_name(name))
                return fail("\"" + cut_bytes(lossy_utf8(name), 60) +
                            "\" is not a variable name (letters, digits and _)");
            if (value.is_null()) {
                // With TOKEN=abc in `current`, {"TOKEN": null} yields TOKEN=abc. A variable the
                // page has renamed finds no entry here and needs its value again.
                const auto kept = std::find_if(current.env.begin(), current.env.end(),
                                               [&](const auto& entry) { return entry.first == name; });
                if (kept == current.env.end()) return fail("the variable " + name + " has no value");
                out.env.push_back(*kept);
                continue;
            }
            if (!value.is_string()) return fail("the variable " + name + " must have a text value");
            const std::string& text = value.get_ref<const std::string&>();
            if (text.size() > kMaxTextBytes || text.find('\0') != std::string::npos)
                return fail("the value of " + name + " is too long or holds a NUL byte");
            out.env.emplace_back(name, text);
        }
    }
    return out;
}

contract::reply::TestAgent test_agent(AppHandle& app, SharedState& state, const Json& given) {
    // One copy serves the whole test, so a save made meanwhile cannot mix two settings. The
    // workspace and gateway key come from it even when `given` names another agent.
    const Config config = state.config->get();
    AgentCommand command = config.agent;
    if (!given.is_null()) {
        auto read = read_agent_setting(given, config.agent);
        if (!read) return read.failure();
        command = std::move(*read);
    }
    auto agent = find_agent(app, command);
    if (!agent) return fail("the agent cannot be found: " + agent.error());
    // Its own process group, no pid slot: it lives only for the handshake and goes with `client`.
    // Quitting ends the handshake at once (the app's token outlives the call; nothing is owned).
    const std::shared_ptr<const CancelToken> quitting(std::shared_ptr<const CancelToken>(), &app.quitting());
    auto workspace = workspace_in_use(config.workspace, app.timing());
    if (!workspace) return fail(workspace.error());
    auto client = AgentClient::start(*agent, *workspace, config.gateway_key, nullptr, app.timing(), quitting);
    if (!client) return fail("the agent did not answer: " + client.error());
    const Json& info = client->agent_info();
    std::string name = one_label(info, "title");
    if (name.empty()) name = one_label(info, "name");
    if (name.empty()) name = cut_bytes(agent->name, kMaxLabelBytes);
    const std::string version = one_label(info, "version");
    std::string line = name + (version.empty() ? "" : " " + version) + " answers and is ready";
    // zeph thinks through the model server the settings name: asked too, so a wrong address shows
    // here rather than as a failed task. (Another agent finds its model by itself.)
    const Config with_command = [&] {
        // `config` still holds the saved agent, so the model is worked out from a copy that holds
        // the command under test.
        Config c = config;
        c.agent = command;
        return c;
    }();
    const ModelInUse model = model_in_use(with_command);
    // Without a usable model the server check is left out and the test still passes; with one, a
    // server failure fails the whole test although the agent answered.
    if (!model.own_agent && model.usable()) {
        auto server = check_model_server(model, config, app.timing(), &app.quitting());
        if (!server) return fail(name + " answers, but " + server.error());
        line += "; " + *server;
    }
    return contract::reply::TestAgentDone{.name = name, .version = version, .line = line};
}

}  // namespace velto
