#include "app/small_commands.h"

#include "common/build_settings.h"
#include "common/files.h"
#include "common/workspace_file.h"
#include "events/settings_notices.h"

namespace velto {

std::string account_page_url() {
    std::string site = VELTO_ACCOUNT_SITE;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/account";
}

contract::reply::GetConfig get_config(SharedState& state) {
    const Config c = state.config->get();
    // The page never holds a secret: both keys are there, empty. The agent's variables may hold
    // keys too; the settings view shows them masked (get_settings).
    return {.logged_in = c.logged_in,
            .email = c.email,
            .endpoint_url = c.endpoint_url,
            .token = "",
            .gateway_key = "",
            .domain = c.domain,
            .machine = c.machine,
            .workspace = c.workspace,
            .mode = c.mode,
            .notifications = c.notifications};
}

contract::reply::SaveConfig save_config(AppHandle& app, SharedState& state, const Json& update) {
    // An empty token is what get_config handed out: coming back, it clears nothing.
    Json taken = update;
    if (taken.is_object() && taken.value("token", Json()) == Json("")) taken.erase("token");
    auto saved = change_config(*state.config, [&](Config& c) { apply_window_update(c, taken); });
    if (saved) return contract::reply::SaveConfigDone{};
    say_save_failure(app, saved.error());
    return fail(save_failure_line(saved.error()));
}

Status copy_failed_prompt(AppHandle& app, SharedState& state) {
    const std::string text = state.failed_prompt->get();
    if (text.empty()) return fail("there is no undelivered prompt to copy");
    if (!app.desktop().copy_to_clipboard(text)) return fail("the prompt could not be handed to the clipboard");
    return ok_status();
}

contract::reply::ViewManual view_manual(SharedState& state) {
    const std::filesystem::path workspace = state.config->get().workspace;
    std::string text;
    // With no workspace there is nothing of the team's to show (and no folder to read from).
    for (const char* name : {"FOUNDER-NOTE.md", "docs/vocabulary.md", "docs/workflows.md"}) {
        if (workspace.empty()) break;
        auto body = read_workspace_file(workspace, name, WorkspaceRead{kManualFileBytes, Oversize::Cut, true});
        if (!body) continue;
        text += "\u2500\u2500 ";
        text += name;
        text += " \u2500\u2500\n";
        text += body.bytes;
        text += "\n\n";
    }
    if (text.empty()) text = "Nothing here yet \u2014 your team is still setting up.";
    return {.text = text};
}

contract::reply::OpenAccount open_account(AppHandle& app) {
    // Whether a browser showed it or not, the window offers the address to open by hand.
    const std::string url = account_page_url();
    const bool opened = app.desktop().open_url(url, app.timing().browser_wait);
    return {.url = url, .opened = opened};
}

}  // namespace velto
