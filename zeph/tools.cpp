/*
 * Describes three tools to the model, labels its calls for display and carries them out in the
 * workspace. tool_definitions supplies the schemas; for a call that comes back, label_tool makes a
 * title without doing anything, and run_tool parses the arguments and hands them to the function
 * for that tool. Each of those checks its arguments, asks the policy and only then does the work.
 * Refusals and failures come back as a ToolResult with a sentence saying why, not as an error of
 * another type. ctx.settings must point to loaded settings before run_tool is called.
 */
#include "zeph/tools.h"

#include <system_error>

#include "common/files.h"
#include "common/utf8.h"
#include "common/workspace_file.h"
#include "zeph/command_runner.h"
#include "zeph/workspace_paths.h"

namespace velto::zeph {

namespace {

// The ellipsis is added after the cut, so it comes on top of this bound.
constexpr std::size_t kTitleBytes = 80;

// The nested braces become JSON by shape: a list of pairs that each start with a string is an
// object, any other list an array. So {"path"} gives the required array and {{"path", ...}} the
// properties object.
Json function_tool(const char* name, const char* description, Json properties, Json required) {
    return {{"type", "function"},
            {"function",
             {{"name", name},
              {"description", description},
              {"parameters",
               {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
}

// One line of at most kTitleBytes bytes, for titles.
std::string short_line(std::string_view text) {
    // Only the first line is kept, and the ellipsis shows that a line end was met: "ls\npwd"
    // becomes "ls…".
    std::string line;
    bool more = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            more = true;
            break;
        }
        // The cast matters where char is signed: bytes of a multibyte character would be negative,
        // count as control characters and turn into spaces.
        line.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    // Repaired before it is measured, since replacing bad bytes can change the length.
    line = trim(lossy_utf8(line));
    if (line.size() > kTitleBytes) {
        line = cut_bytes(line, kTitleBytes);
        more = true;
    }
    return more ? line + "…" : line;
}

std::string in_quotes(std::string_view text) {
    std::string out(1, '"');
    out += short_line(text);
    out += '"';
    return out;
}

// The reason is placed after "because" and before the full stop, so the reasons written by the
// policy and the settings loader must be clauses without a closing period.
ToolResult denied(const std::string& what, const std::string& reason) {
    return {false, "Denied: " + what + " was not done because " + reason + "."};
}

ToolResult read_tool(const Json& args, const ToolContext& ctx) {
    const std::string name = text_or(args, "path");
    if (name.empty()) return {false, "Not done: read_file needs a \"path\" text."};
    auto where = resolve_in_workspace(ctx.root, name);
    if (!where) return {false, "Refused: " + where.error() + "."};
    // The rules see the resolved relative path, not the spelling in the arguments. Asking before
    // the checks below keeps a denial from telling whether the file exists.
    const auto decision = ctx.settings->policy.decide(ActionKind::Read, where->relative);
    if (!decision.allowed) return denied("reading " + in_quotes(where->relative), decision.reason);

    std::error_code ec;
    if (std::filesystem::is_directory(where->absolute, ec))
        return {false, where->relative + " is a folder; list it with run_command (ls) instead."};
    if (!std::filesystem::exists(where->absolute, ec)) return {false, where->relative + " does not exist."};
    const std::size_t limit = ctx.settings->limits.read_bytes;
    // Never blocks on a FIFO or device, never reads past the limit, never leaves the workspace.
    auto head = read_workspace_file(ctx.root, where->relative, WorkspaceRead{limit});
    if (!head) return {false, where->relative + " cannot be read: " + head.reason + "."};
    std::string& text = head.bytes;
    const std::uint64_t size = head.size;
    // size is that of the whole file, so it exceeds the bytes held when the limit stopped the
    // read.
    const bool cut = size > text.size();
    // A cut may fall inside a character; that partial character goes.
    for (int i = 0; cut && i < 3 && !text.empty() && !is_valid_utf8(text); ++i) text.pop_back();
    if (!is_valid_utf8(text))
        return {false, where->relative + " is not UTF-8 text (" + std::to_string(size) + " bytes)."};
    // Added after the UTF-8 check, and counted after the trimming: a 300000-byte file cut at
    // 262144 in the middle of a two-byte character reports 262143 of 300000.
    if (cut)
        text += "\n[cut: only the first " + std::to_string(text.size()) + " of " + std::to_string(size) +
                " bytes are shown]";
    return {true, std::move(text)};
}

ToolResult write_tool(const Json& args, const ToolContext& ctx) {
    const auto content = args.find("content");
    const std::string name = text_or(args, "path");
    // Empty content is accepted and gives an empty file; only a missing or non-text one is
    // refused.
    if (name.empty() || content == args.end() || !content->is_string())
        return {false, "Not done: write_file needs a \"path\" text and a \"content\" text."};
    auto where = resolve_in_workspace(ctx.root, name);
    if (!where) return {false, "Refused: " + where.error() + "."};
    const auto decision = ctx.settings->policy.decide(ActionKind::Edit, where->relative);
    if (!decision.allowed) return denied("writing " + in_quotes(where->relative), decision.reason);

    std::error_code ec;
    // "." is the workspace folder itself.
    if (where->relative == "." || std::filesystem::is_directory(where->absolute, ec))
        return {false, where->relative + " is a folder; give the path of a file."};
    // Parent folders are made only after the policy has agreed, so a denied write leaves no empty
    // folders behind.
    if (auto made = make_dirs(where->absolute.parent_path()); !made)
        return {false, "The folder of " + where->relative + " cannot be created: " + made.error() + "."};
    const std::string& bytes = content->get_ref<const std::string&>();
    if (auto written = write_file_atomic(where->absolute, bytes); !written)
        return {false, where->relative + " cannot be written: " + written.error() + "."};
    return {true, "Wrote " + std::to_string(bytes.size()) + " bytes to " + where->relative + "."};
}

ToolResult command_tool(const Json& args, const ToolContext& ctx) {
    const std::string command = text_or(args, "command");
    if (!has_non_space(command)) return {false, "Not done: run_command needs a \"command\" text."};
    // The policy judges the same unchanged string that run_command gets below; altering it between
    // the two would run something that was not judged.
    const auto decision = ctx.settings->policy.decide(ActionKind::Bash, command);
    if (!decision.allowed) return denied("the command " + in_quotes(command), decision.reason);

    const auto& l = ctx.settings->limits;
    // Filled by position, and the last two are both byte counts, so swapping them would still
    // compile.
    const CommandLimits limits{l.command_timeout, l.command_output_bytes, l.command_flood_bytes};
    auto outcome = run_command(command, ctx.root, limits, ctx.cancel);
    if (!outcome) return {false, "The command could not start: " + outcome.error() + "."};
    // Only a normal exit with status 0 is a success. A command that exits with 1 or is stopped at
    // a limit gives false, but its outcome is still described for the model.
    const bool ok = outcome->end == CommandEnd::Exited && outcome->status == 0;
    return {ok, describe_outcome(*outcome, limits)};
}

}  // namespace

// The names here must match the comparisons in label_tool and run_tool and the list in the
// unknown-tool message; a tool added only here would be offered and then refused.
Json tool_definitions() {
    return Json::array({
        function_tool("read_file", "Read a UTF-8 text file of the workspace.",
                      {{"path", {{"type", "string"}, {"description", "Path relative to the workspace"}}}}, {"path"}),
        function_tool("write_file", "Create or replace a text file of the workspace with the given content.",
                      {{"path", {{"type", "string"}, {"description", "Path relative to the workspace"}}},
                       {"content", {{"type", "string"}, {"description", "The whole new content"}}}},
                      {"path", "content"}),
        function_tool("run_command",
                      "Run a shell command (sh -c) in the workspace folder and get its exit status and output. "
                      "It has a time limit and its output is cut when long.",
                      {{"command", {{"type", "string"}, {"description", "The command line"}}}}, {"command"}),
    });
}

ToolLabel label_tool(const ToolCall& call) {
    const auto args = parse_json(call.arguments);
    // Arguments that do not parse yield empty texts, so a broken call still gets a general title
    // such as "Read a file".
    auto arg = [&](const char* key) { return args ? text_or(*args, key) : std::string(); };
    if (call.name == "read_file") {
        const std::string path = arg("path");
        return {path.empty() ? "Read a file" : "Read " + short_line(path), "read"};
    }
    if (call.name == "write_file") {
        const std::string path = arg("path");
        return {path.empty() ? "Write a file" : "Write " + short_line(path), "edit"};
    }
    if (call.name == "run_command") {
        const std::string command = arg("command");
        return {has_non_space(command) ? "Run " + short_line(command) : "Run a command", "execute"};
    }
    return {"Use the unknown tool " + in_quotes(call.name), "other"};
}

ToolResult run_tool(const ToolCall& call, const ToolContext& ctx) {
    try {
        // Absent arguments are read as an empty object, so the tool itself can say which one it
        // needs.
        const auto args = parse_json(call.arguments.empty() ? "{}" : call.arguments);
        if (!args || !args->is_object())
            return {false, "Not done: the arguments of " + call.name + " were not a JSON object (" +
                               cut_bytes(parse_error_text(call.arguments), 200) + ")."};
        if (call.name == "read_file") return read_tool(*args, ctx);
        if (call.name == "write_file") return write_tool(*args, ctx);
        if (call.name == "run_command") return command_tool(*args, ctx);
        return {false, "There is no tool named " + in_quotes(call.name) +
                           "; the tools are read_file, write_file and run_command."};
    } catch (const std::exception& e) {
        // An exception from parsing or from a tool becomes an ordinary failed result, so the turn
        // can go on with an answer to this call.
        return {false, std::string("The tool failed: ") + e.what() + "."};
    }
}

}  // namespace velto::zeph
