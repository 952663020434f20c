#pragma once
// The three tools the model may use (read a file, write a file, run a shell command), their
// descriptions for the model, and running one call under the permission policy inside the
// workspace. Stateless; safe from any thread.
#include <filesystem>
#include <string>

#include "common/json.h"
#include "zeph/cancel.h"
#include "zeph/chat_stream.h"
#include "zeph/settings.h"

namespace velto::zeph {

// The "tools" member of a chat-completions request.
Json tool_definitions();

struct ToolLabel {
    // Short and human: "Read notes.txt", "Run make test".
    std::string title;
    // The protocol's kind of tool: "read", "edit", "execute" or "other".
    std::string kind;
};

ToolLabel label_tool(const ToolCall& call);

struct ToolResult {
    bool ok = false;
    // What the model is told: the result, or why nothing was done.
    std::string text;
};

struct ToolContext {
    // Canonical path of the workspace.
    std::filesystem::path root;
    const Settings* settings = nullptr;
    CancelToken cancel;
};

// Never throws; every refusal and failure becomes a text for the model.
ToolResult run_tool(const ToolCall& call, const ToolContext& context);

}  // namespace velto::zeph
