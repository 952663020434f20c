/*
 * Connects the page's command names to the functions that carry them out. register_all_commands
 * hands add a lambda per command; add takes the name from the reply type and the argument list
 * from the page contract, and wraps the lambda so that its typed reply leaves as JSON text. When
 * the page calls, the dispatcher checks the arguments and then runs the wrapper with the app
 * handle and the shared state. The lambdas capture nothing, so what lasts between calls lives in
 * those two.
 */
#include "app/command_table.h"

#include <type_traits>

#include "app/agent_setting.h"
#include "app/settings_commands.h"
#include "app/small_commands.h"
#include "common/version.h"
#include "core/page_replies.h"
#include "events/conversation_view.h"
#include "events/history.h"
#include "snapshots/reset.h"
#include "supervisor/backend.h"
#include "supervisor/chat_queue.h"
#include "team_client/link.h"

namespace velto {
namespace {

namespace reply = contract::reply;
using Args = const CommandArgs&;

// A declared command with the arguments the page contract gives it. `fn` returns the command's
// declared reply type and nothing else: the name comes from that type, so a command cannot answer
// another's shape, and the answer's members are the declared ones in their declared order.
template <class Reply, class Fn>
void add(Dispatcher& d, Fn fn) {
    // Checked here because the wrapper below would accept any type that converts to OrderedJson.
    static_assert(std::is_same_v<std::invoke_result_t<Fn&, AppHandle&, SharedState&, Args>, Reply>,
                  "a command returns the reply type the page contract declares for it");
    constexpr CommandName name(Reply::command);
    std::vector<ArgSpec> args;
    // The list comes from the contract table, not from the lambda. An argument the lambda reads
    // but the table lacks is not checked before the call: reading it throws when the page left it
    // out, and Dispatcher::dispatch turns that into an error.
    for (const contract::CommandDecl& command : contract::kCommands) {
        if (command.name != name.view()) continue;
        // The declared names are literals, so their views end in a NUL.
        for (std::size_t i = 0; i < command.arg_count; ++i)
            args.push_back({command.args[i].name.data(), command.args[i].type});
    }
    d.add(name.str(), std::move(args), [fn = std::move(fn)](AppHandle& app, SharedState& s, Args a) {
        const OrderedJson value = fn(app, s, a);
        // Compact output, with non-ASCII characters left as they are. Bytes that are not UTF-8 are
        // replaced; the library's default is to throw, and the command would lose its answer after
        // its work was done.
        return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    });
}

// A failure the layers below said, or nothing: the answer of a command that may fail.
template <class Reply>
Reply outcome(const Status& status) {
    // Done is the reply type's own success shape. The caller has to name Reply, as nothing in the
    // arguments tells it.
    if (status) return typename Reply::Done{};
    return status.failure();
}

}  // namespace

// `Args` refers to the JSON of the running call, so a command that leaves work behind must hand on
// copies.
void register_all_commands(Dispatcher& d) {
    add<reply::GetConfig>(d, [](AppHandle&, SharedState& s, Args) { return get_config(s); });
    add<reply::SaveConfig>(d,
                           [](AppHandle& app, SharedState& s, Args a) { return save_config(app, s, a.value("cfg")); });
    // The return type is written out because the two returns differ in type; both convert to the
    // reply.
    add<reply::SetMode>(d, [](AppHandle& app, SharedState& s, Args a) -> reply::SetMode {
        const std::string mode = a.text("mode");
        if (auto on = set_mode(app, s, mode); !on) return on.failure();
        return reply::SetModeDone{.mode = mode};
    });
    add<reply::StartBackend>(
        d, [](AppHandle& app, SharedState& s, Args) { return outcome<reply::StartBackend>(spawn_backend(app, s)); });
    add<reply::StopBackend>(d, [](AppHandle& app, SharedState& s, Args) {
        stop_backend(app, s);
        return reply::StopBackend{};
    });
    add<reply::BackendStatus>(d, [](AppHandle& app, SharedState& s, Args) {
        const BackendState now = backend_status(app, s);
        reply::BackendStatus status{.running = now.running, .version = kAppVersion};
        // An empty task leaves the member at its default instead of sending empty text.
        if (!now.task.empty()) status.task = now.task;
        return status;
    });
    add<reply::SendMessage>(d, [](AppHandle& app, SharedState& s, Args a) -> reply::SendMessage {
        if (!queue_chat_message(app.activity(), s.chat, a.text("text")))
            return contract::Refused{"there is nothing to send: the message is empty"};
        return reply::SendMessageDone{};
    });
    add<reply::StopChatTurn>(d, [](AppHandle&, SharedState& s, Args) {
        s.chat.stop_turn();
        return reply::StopChatTurn{};
    });
    add<reply::GetConversation>(d, [](AppHandle& app, SharedState&, Args) { return get_conversation(app); });
    add<reply::NewConversation>(d, [](AppHandle& app, SharedState& s, Args) -> reply::NewConversation {
        // The file first: the session the loop then opens starts from nothing.
        const Status cleared = app.activity().conversation.clear();
        s.chat.new_conversation();
        app.emit_event("velto-chat-clear", Json::object());
        // The failure is told last: the chat's session and the page's view are reset even when the
        // file could not be cleared.
        if (!cleared) return contract::Refused{"the earlier conversation could not be cleared: " + cleared.error()};
        return reply::NewConversationDone{};
    });
    add<reply::TestAgent>(d,
                          [](AppHandle& app, SharedState& s, Args a) { return test_agent(app, s, a.value("agent")); });
    add<reply::CopyFailedPrompt>(d, [](AppHandle& app, SharedState& s, Args) {
        return outcome<reply::CopyFailedPrompt>(copy_failed_prompt(app, s));
    });
    add<reply::ForceReset>(d, [](AppHandle& app, SharedState& s, Args) -> reply::ForceReset {
        const ResetOutcome done = force_reset(app, s);
        // undo_kept travels with the refusal as well as with the success.
        if (!done.status) return reply::ForceResetRefused{.error = done.status.error(), .undo = done.undo_kept};
        return reply::ForceResetDone{.undo = done.undo_kept};
    });
    add<reply::ResetPreview>(d, [](AppHandle& app, SharedState& s, Args) -> reply::ResetPreview {
        auto preview = reset_preview(s, app.timing(), &app.quitting());
        if (!preview) return preview.failure();
        // The preview is not used again, so its members are moved out. The total is cast because
        // an implicit narrowing conversion inside braces would not compile.
        return reply::ResetPreviewDone{.paths = std::move(preview->paths),
                                       .snapshot = std::move(preview->snapshot),
                                       .total = static_cast<std::int64_t>(preview->total),
                                       .not_covered = std::move(preview->not_covered)};
    });
    add<reply::UndoReset>(
        d, [](AppHandle& app, SharedState& s, Args) { return outcome<reply::UndoReset>(undo_reset(app, s)); });
    add<reply::ViewManual>(d, [](AppHandle&, SharedState& s, Args) { return view_manual(s); });
    add<reply::BeginLink>(d, [](AppHandle& app, SharedState& s, Args) {
        begin_link(app, s);
        return reply::BeginLink{};
    });
    add<reply::OpenAccount>(d, [](AppHandle& app, SharedState&, Args) { return open_account(app); });
    add<reply::GetSettings>(d, [](AppHandle&, SharedState& s, Args) { return get_settings(s); });
    add<reply::SaveSettings>(d,
                             [](AppHandle&, SharedState& s, Args a) { return save_settings(s, a.value("settings")); });
    add<reply::ChooseFolder>(d, [](AppHandle& app, SharedState&, Args) { return choose_folder(app); });
    add<reply::SetWorkspace>(d, [](AppHandle& app, SharedState& s, Args a) {
        // `path` is copied out as a string, while `init` is passed on as the JSON it came as, for
        // set_workspace to read.
        return set_workspace(s, a.text("path"), a.value("init"), app.timing());
    });
    add<reply::CopyText>(d, [](AppHandle& app, SharedState&, Args a) {
        return outcome<reply::CopyText>(copy_text(app, a.text("text")));
    });
    add<reply::GetHistory>(d, [](AppHandle& app, SharedState& s, Args) { return get_history(app, s.run_flag); });
}

}  // namespace velto
