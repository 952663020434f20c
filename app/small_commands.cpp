#include "app/small_commands.h"

#include "common/build_settings.h"
#include "common/files.h"

namespace velto {

std::string account_page_url() {
    std::string site = VELTO_ACCOUNT_SITE;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/account";
}

namespace {

std::string get_config(AppHandle&, SharedState& state, const CommandArgs&) {
    const Config copy = state.config->get();
    return config_to_json(copy).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string save_config(AppHandle&, SharedState& state, const CommandArgs& args) {
    const Json& update = args.value("cfg");
    state.config->with([&](Config& c) {
        apply_window_update(c, update);
        (void)save_config_file(c);
    });
    return answer(nullptr);
}

std::string copy_failed_prompt(AppHandle& app, SharedState& state, const CommandArgs&) {
    const std::string text = state.failed_prompt->get();
    if (text.empty()) return answer(false);
    return answer(app.desktop().copy_to_clipboard(text));
}

std::string view_manual(AppHandle&, SharedState& state, const CommandArgs&) {
    const std::filesystem::path workspace = state.config->get().workspace;
    std::string text;
    for (const char* name : {"FOUNDER-NOTE.md", "docs/vocabulary.md", "docs/workflows.md"}) {
        auto body = read_utf8_file(workspace / name);
        if (!body) continue;
        text += "\u2500\u2500 ";
        text += name;
        text += " \u2500\u2500\n";
        text += *body;
        text += "\n\n";
    }
    if (text.empty()) text = "Nothing here yet \u2014 your team is still setting up.";
    return answer(Json{{"text", text}});
}

std::string open_account(AppHandle& app, SharedState&, const CommandArgs&) {
    app.desktop().open_url(account_page_url());
    return answer(nullptr);
}

}  // namespace

void register_small_commands(Dispatcher& d) {
    d.add("get_config", get_config);
    d.add("save_config", {{"cfg", ArgKind::Any}}, save_config);
    d.add("copy_failed_prompt", copy_failed_prompt);
    d.add("view_manual", view_manual);
    d.add("open_account", open_account);
}

}  // namespace velto
