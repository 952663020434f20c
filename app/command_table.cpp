#include "app/command_table.h"

#include "app/settings_commands.h"
#include "app/small_commands.h"
#include "server/link.h"
#include "supervisor/backend.h"
#include "supervisor/chat_queue.h"
#include "workspace/reset.h"

namespace velto {

void register_all_commands(Dispatcher& d) {
    using Args = const CommandArgs&;
    d.add("get_config", [](AppHandle&, SharedState& s, Args) { return get_config(s); });
    d.add("save_config", {{"cfg", ArgKind::Any}},
          [](AppHandle& app, SharedState& s, Args a) { return answer(save_config(app, s, a.value("cfg"))); });
    d.add("set_mode", {{"mode", ArgKind::Text}},
          [](AppHandle& app, SharedState& s, Args a) { return answer(set_mode(app, s, a.text("mode"))); });
    d.add("start_backend", [](AppHandle& app, SharedState& s, Args) { return answer(spawn_backend(app, s)); });
    d.add("stop_backend", [](AppHandle& app, SharedState& s, Args) {
        stop_backend(app, s);
        return answer(nullptr);
    });
    d.add("backend_status", [](AppHandle&, SharedState& s, Args) { return answer(backend_status(s)); });
    d.add("send_message", {{"text", ArgKind::Text}},
          [](AppHandle&, SharedState&, Args a) { return answer(queue_chat_message(a.text("text"))); });
    d.add("copy_failed_prompt", [](AppHandle& app, SharedState& s, Args) { return answer(copy_failed_prompt(app, s)); });
    d.add("force_reset", [](AppHandle& app, SharedState& s, Args) { return answer(force_reset(app, s)); });
    d.add("reset_preview", [](AppHandle& app, SharedState& s, Args) { return answer(reset_preview(s, app.timing())); });
    d.add("undo_reset", [](AppHandle& app, SharedState& s, Args) { return answer(undo_reset(app, s)); });
    d.add("view_manual", [](AppHandle&, SharedState& s, Args) { return answer(view_manual(s)); });
    d.add("begin_link", [](AppHandle& app, SharedState& s, Args) { return answer(begin_link(app, s)); });
    d.add("open_account", [](AppHandle& app, SharedState&, Args) {
        open_account(app);
        return answer(nullptr);
    });
    d.add("get_settings", [](AppHandle&, SharedState& s, Args) { return answer(get_settings(s)); });
    d.add("save_settings", {{"settings", ArgKind::Any}},
          [](AppHandle&, SharedState& s, Args a) { return answer(save_settings(s, a.value("settings"))); });
    d.add("choose_folder", [](AppHandle& app, SharedState&, Args) { return answer(choose_folder(app)); });
    d.add("set_workspace", {{"path", ArgKind::Text}, {"init", ArgKind::Any}}, [](AppHandle& app, SharedState& s, Args a) {
        return answer(set_workspace(s, a.text("path"), a.value("init"), app.timing()));
    });
    d.add("copy_text", {{"text", ArgKind::Text}},
          [](AppHandle& app, SharedState&, Args a) { return answer(copy_text(app, a.text("text"))); });
}

}  // namespace velto
