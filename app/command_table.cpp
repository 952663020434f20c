#include "app/command_table.h"

#include "app/agent_setting.h"
#include "app/settings_commands.h"
#include "app/small_commands.h"
#include "events/history.h"
#include "server/link.h"
#include "supervisor/backend.h"
#include "supervisor/chat_queue.h"
#include "workspace/reset.h"

namespace velto {
namespace {

// A declared command with the arguments the page contract gives it.
void add(Dispatcher& d, CommandName name, CommandFn fn) {
    std::vector<ArgSpec> args;
    for (const contract::CommandDecl& command : contract::kCommands) {
        if (command.name != name.view()) continue;
        // The declared names are literals, so their views end in a NUL.
        for (std::size_t i = 0; i < command.arg_count; ++i)
            args.push_back({command.args[i].name.data(), command.args[i].type});
    }
    d.add(name.str(), std::move(args), std::move(fn));
}

}  // namespace

void register_all_commands(Dispatcher& d) {
    using Args = const CommandArgs&;
    add(d, "get_config", [](AppHandle&, SharedState& s, Args) { return get_config(s); });
    add(d, "save_config",
        [](AppHandle& app, SharedState& s, Args a) { return answer(save_config(app, s, a.value("cfg"))); });
    add(d, "set_mode", [](AppHandle& app, SharedState& s, Args a) { return answer(set_mode(app, s, a.text("mode"))); });
    add(d, "start_backend", [](AppHandle& app, SharedState& s, Args) { return answer(spawn_backend(app, s)); });
    add(d, "stop_backend", [](AppHandle& app, SharedState& s, Args) {
        stop_backend(app, s);
        return answer(nullptr);
    });
    add(d, "backend_status", [](AppHandle& app, SharedState& s, Args) { return answer(backend_status(app, s)); });
    add(d, "send_message", [](AppHandle& app, SharedState& s, Args a) {
        return answer(queue_chat_message(app.activity(), s.chat, a.text("text")));
    });
    add(d, "stop_chat_turn", [](AppHandle&, SharedState& s, Args) {
        s.chat.stop_turn();
        return answer(nullptr);
    });
    add(d, "test_agent",
        [](AppHandle& app, SharedState& s, Args a) { return answer(test_agent(app, s, a.value("agent"))); });
    add(d, "copy_failed_prompt",
        [](AppHandle& app, SharedState& s, Args) { return answer(copy_failed_prompt(app, s)); });
    add(d, "force_reset", [](AppHandle& app, SharedState& s, Args) { return answer(force_reset(app, s)); });
    add(d, "reset_preview",
        [](AppHandle& app, SharedState& s, Args) { return answer(reset_preview(s, app.timing(), &app.quitting())); });
    add(d, "undo_reset", [](AppHandle& app, SharedState& s, Args) { return answer(undo_reset(app, s)); });
    add(d, "view_manual", [](AppHandle&, SharedState& s, Args) { return answer(view_manual(s)); });
    add(d, "begin_link", [](AppHandle& app, SharedState& s, Args) { return answer(begin_link(app, s)); });
    add(d, "open_account", [](AppHandle& app, SharedState&, Args) { return answer(open_account(app)); });
    add(d, "get_settings", [](AppHandle&, SharedState& s, Args) { return answer(get_settings(s)); });
    add(d, "save_settings",
        [](AppHandle&, SharedState& s, Args a) { return answer(save_settings(s, a.value("settings"))); });
    add(d, "choose_folder", [](AppHandle& app, SharedState&, Args) { return answer(choose_folder(app)); });
    add(d, "set_workspace", [](AppHandle& app, SharedState& s, Args a) {
        return answer(set_workspace(s, a.text("path"), a.value("init"), app.timing()));
    });
    add(d, "copy_text", [](AppHandle& app, SharedState&, Args a) { return answer(copy_text(app, a.text("text"))); });
    add(d, "get_history", [](AppHandle& app, SharedState& s, Args) { return answer(get_history(app, s.run_flag)); });
}

}  // namespace velto
