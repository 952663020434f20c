/*
 * Drives a turn as a loop between the model and the tools, with the messages array as the
 * conversation's state: a request carries the whole array, and replies and tool results are
 * appended before the next one. run_turn reads the settings afresh, lets stream_chat fetch a
 * reply, cleans its tool calls with usable_calls, records them with assistant_message and runs
 * them one by one. A recorded tool call must be followed by a tool message with its id, and the
 * loop keeps to that when cancelled too.
 */
#include "zeph/agent_loop.h"

#include <set>

#include "common/utf8.h"
#include "zeph/gateway.h"
#include "zeph/settings.h"

namespace velto::zeph {

Json TurnUsage::to_json() const {
    Json out = {{"used", tokens}};
    if (cost) out["cost"] = {{"amount", *cost}, {"currency", currency}};
    return out;
}

Json system_message(const std::filesystem::path& root) {
    return {
        {"role", "system"},
        {"content", "You are zeph, an agent that does work on the user's computer in the folder " + root.string() +
                        " (the workspace). Use the tools read_file, write_file and run_command to look at and "
                        "change files there; paths are relative to the workspace and may not leave it. A "
                        "permission policy may deny some actions: when a tool reports a denial, do not try to get "
                        "around it; say what you could not do. When the work is done, answer briefly in Markdown."}};
}

namespace {

// Adds one step's figures to the turn's running total; a step without usage changes nothing. The
// cost stays unset until a step reports one, so an unknown cost is not shown as 0: a step of 1200
// tokens without a cost and one of 800 tokens at 0.02 give 2000 tokens and a cost of 0.02. The
// currency is that of the latest step with a cost.
void add_usage(TurnUsage& total, const std::optional<Usage>& step) {
    if (!step) return;
    total.tokens += step->tokens;
    if (step->cost) {
        total.cost = total.cost.value_or(0.0) + *step->cost;
        total.currency = step->currency;
    }
}

// The calls worth running, each with an id of its own.
std::vector<ToolCall> usable_calls(std::vector<ToolCall> calls, int step) {
    std::vector<ToolCall> out;
    std::set<std::string> ids;
    for (auto& call : calls) {
        // Gaps left by ChatStream when call indexes skip a number arrive here as blank entries and
        // are dropped.
        if (call.name.empty() && call.arguments.empty()) continue;
        // A missing or repeated id is replaced from the step and the number of calls kept so far:
        // at step 2, a second kept call without an id becomes call_2_1. Tool results refer to
        // calls by id, so two calls sharing one could not be told apart.
        if (call.id.empty() || ids.count(call.id))
            call.id = "call_" + std::to_string(step) + "_" + std::to_string(out.size());
        ids.insert(call.id);
        out.push_back(std::move(call));
    }
    return out;
}

Json assistant_message(const std::string& text, const std::vector<ToolCall>& calls) {
    Json message = {{"role", "assistant"}, {"content", text}};
    if (calls.empty()) return message;
    if (text.empty()) message["content"] = nullptr;
    Json list = Json::array();
    for (const auto& call : calls) {
        // Arguments that are not a JSON object would make the gateway refuse the whole history.
        const auto args = parse_json(call.arguments);
        list.push_back(
            {{"id", call.id},
             {"type", "function"},
             {"function", {{"name", call.name}, {"arguments", args && args->is_object() ? call.arguments : "{}"}}}});
    }
    message["tool_calls"] = std::move(list);
    return message;
}

Json tool_message(const std::string& id, const std::string& text) {
    return {{"role", "tool"}, {"tool_call_id", id}, {"content", text}};
}

}  // namespace

TurnOutcome run_turn(Json& messages, const std::string& prompt, const TurnSetup& setup, const TurnHooks& hooks,
                     const CancelToken& cancel) {
    TurnOutcome outcome;
    const Settings settings = load_settings();
    const Limits& limits = settings.limits;
    if (cancel.cancelled()) {
        outcome.end = TurnEnd::Cancelled;
        return outcome;
    }
    // outcome.end keeps its default, Failed, here. Like the returns around it, this one comes
    // before messages is touched, so the prompt leaves no trace in the conversation.
    if (prompt.size() > limits.prompt_bytes) {
        outcome.message = "The prompt is too long (" + std::to_string(prompt.size()) + " bytes; zeph takes at most " +
                          std::to_string(limits.prompt_bytes) + "), so it was not sent to the model.";
        return outcome;
    }
    if (!has_non_space(prompt)) {
        outcome.end = TurnEnd::Answered;
        outcome.answer = "The prompt was empty, so there was nothing to do.";
        hooks.on_text(outcome.answer);
        return outcome;
    }

    messages.push_back({{"role", "user"}, {"content", prompt}});
    const GatewayConfig gateway{settings.gateway_url, setup.key, limits.gateway_idle, limits.gateway_total};
    const ToolContext tools{setup.root, &settings, cancel};

    for (int step = 0; step < limits.max_steps; ++step) {
        std::string streamed;
        auto on_text = [&](const std::string& piece) {
            streamed += piece;
            hooks.on_text(piece);
        };
        // The settings file's model wins, so a choice made while zeph runs counts from the next turn.
        Json body = {{"model", settings.model.empty() ? setup.model : settings.model},
                     {"messages", messages},
                     {"tools", tool_definitions()},
                     {"tool_choice", "auto"}};
        auto reply = stream_chat(gateway, std::move(body), on_text, cancel);
        if (!reply) {
            if (cancel.cancelled()) {
                // What the user already saw stays part of the conversation.
                if (!streamed.empty()) messages.push_back(assistant_message(streamed, {}));
                outcome.end = TurnEnd::Cancelled;
            } else {
                outcome.message = reply.error();
            }
            return outcome;
        }
        add_usage(outcome.usage, reply->usage);
        // The hook gets the turn's total so far, not this step's share.
        if (reply->usage) hooks.on_usage(outcome.usage);

        const auto calls = usable_calls(std::move(reply->tool_calls), step);
        // Must come before the tool messages below, which answer the ids recorded here.
        messages.push_back(assistant_message(reply->text, calls));
        if (calls.empty()) {
            outcome.end = TurnEnd::Answered;
            outcome.answer = reply->text;
            return outcome;
        }
        for (const auto& call : calls) {
            // Every call gets its answer in the conversation, run or not.
            if (cancel.cancelled()) {
                messages.push_back(tool_message(call.id, "Not run: the turn was cancelled."));
                continue;
            }
            hooks.on_tool_start(call.id, label_tool(call));
            const ToolResult result = run_tool(call, tools);
            hooks.on_tool_end(call.id, result.ok);
            messages.push_back(tool_message(call.id, result.text));
        }
        if (cancel.cancelled()) {
            outcome.end = TurnEnd::Cancelled;
            return outcome;
        }
    }
    // The last step's tool results are already in messages, so a following turn can carry on from
    // them.
    outcome.end = TurnEnd::StepLimit;
    outcome.message = "zeph stopped after " + std::to_string(limits.max_steps) +
                      " steps without a final answer; ask again to let it go on.";
    return outcome;
}

}  // namespace velto::zeph
