/*
 * Answers the settings view from two stores: the agent's own choice of gateway address and model,
 * and the app's config behind state.config. The commands that change something turn unfit input
 * into a refusal sentence, and touch a store only after their checks have passed. save_settings
 * may write to both stores, while set_workspace settles the folder and its git repository first
 * and records the path last. Paths and keys pass through the small helpers at the top before they
 * are stored or shown.
 */
#include "app/settings_commands.h"

#include <algorithm>
#include <system_error>

#include "agent/agent_launch.h"
#include "agent/agent_settings.h"
#include "app/agent_setting.h"
#include "common/build_settings.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "snapshots/default_workspace.h"
#include "snapshots/repository_setup.h"
#include "snapshots/snapshot.h"
#include "state/config.h"
#include "supervisor/model_in_use.h"
#include "team_client/address.h"
#include "team_client/link.h"

namespace velto {
namespace {

// These limits count bytes, not characters. The 200 is also written out in save_settings' refusal
// for the model name, so the two change together.
constexpr std::size_t kMaxModelBytes = 200;
constexpr std::size_t kMaxKeyBytes = 4096;
constexpr std::size_t kMaxAddressBytes = 2048;

// The cast matters where char is signed: a UTF-8 byte of 0x80 or more would be negative there and
// count as below 0x20, so an accented letter would be taken for a control character. An empty text
// gives false.
bool has_space_or_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

// An address the settings may hold: http(s) with a host as libcurl reads it, on one line.
bool is_savable_address(const std::string& url) {
    return url.size() <= kMaxAddressBytes && !has_space_or_control(url) && is_web_address(url);
}

// A member of the page's object when it is a text, trimmed.
std::optional<std::string> text_member(const Json& settings, const char* key) {
    // A missing member and one of another type both come back as nullopt, which save_settings
    // treats as not sent. An empty text is still a value: it is how a key is cleared.
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return trim(it->get_ref<const std::string&>());
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// True when `inner` is `outer` or lies inside it.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Compares whole path components, not characters: /home/user2 is not within /home/user,
    // because "user2" differs from "user" before `outer` is used up. No links are resolved here,
    // so both paths should already be canonical.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// A folder where a reset (which deletes what came after the snapshot) or the agent's work would
// reach the user's other files, or the app's own.
bool too_wide_for_a_workspace(const std::filesystem::path& folder) {
    // `folder` arrives canonical, so the home and settings folders are resolved too; otherwise a
    // link in either would hide a match. The weak form also accepts a folder that does not exist
    // yet.
    std::error_code ec;
    const auto home = std::filesystem::weakly_canonical(home_dir(), ec);
    if (folder == folder.root_path()) return true;
    if (!ec && within(home, folder)) return true;  // the home folder or one that holds it
    const auto settings = std::filesystem::weakly_canonical(velto_dir(), ec);
    // The other way round from the home test: this refuses the app's own folder and those inside
    // it.
    return !ec && within(folder, settings);
}

}  // namespace

// Walks back from the end counting UTF-8 characters, and `cut` keeps where the fourth from the end
// starts. For "abcdefgh" that is index 4, giving "…efgh". The walk goes on to the front because
// the whole length decides whether a hint is given.
std::string key_hint(const std::string& key) {
    std::size_t chars = 0, cut = key.size();
    for (std::size_t i = key.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(key[i - 1]) & 0xC0) == 0x80) continue;  // inside a character
        ++chars;
        if (chars == 4) cut = i - 1;
    }
    // Under eight characters, the four shown would be more than half of the key.
    if (chars < 8) return {};
    return "\u2026" + key.substr(cut);
}

contract::reply::GetSettings get_settings(SharedState& state) {
    const Config c = state.config->get();
    const AgentChoice agent = read_agent_choice();
    const ModelInUse model = model_in_use(c);
    // Designated initializers must follow the order in which GetSettings declares its members. The
    // gateway address and model are given as stored, possibly empty, with the defaults beside
    // them.
    return {.endpoint_url = c.endpoint_url,
            .gateway_key_hint = key_hint(c.gateway_key),
            .gateway_key_set = !c.gateway_key.empty(),
            .gateway_url = agent.gateway_url,
            .model = agent.model,
            .default_gateway_url = ZEPH_DEFAULT_GATEWAY_URL,
            .default_model = kZephModel,
            .model_in_use = model_in_use_line(model),
            .no_model = model.usable() ? "" : kNoModelSentence,
            // Linked is what linking recorded, not whether a team token happens to be set.
            .linked = c.logged_in,
            .email = c.email,
            .workspace = c.workspace,
            .default_workspace = path_text(default_workspace()),
            .agent = agent_setting_view(c.agent),
            .notifications = c.notifications};
}

contract::reply::SaveSettings save_settings(SharedState& state, const Json& settings) {
    using Refused = contract::Refused;
    auto refused = [](std::string sentence) { return Refused{std::move(sentence)}; };
    if (!settings.is_object()) return refused("the settings to save must be a JSON object");
    const auto endpoint = text_member(settings, "endpoint_url");
    const auto key = text_member(settings, "gateway_key");
    const auto gateway = text_member(settings, "gateway_url");
    const auto model = text_member(settings, "model");
    const auto notify = settings.find("notifications");
    // Unlike the text members, a value of the wrong type is refused here, null included.
    if (notify != settings.end() && !notify->is_boolean())
        return refused("desktop notifications are switched with true or false");

    if (endpoint && !is_savable_address(*endpoint))
        return refused("the team server address must start with https:// or http:// and hold no spaces");
    // An empty key passes both tests, which lets the page clear it.
    if (key && (key->size() > kMaxKeyBytes || has_space_or_control(*key)))
        return refused("the AI gateway key must be one line without spaces");
    // Empty is let through because it stands for the default gateway; the team server address
    // above has no such exception.
    if (gateway && !gateway->empty() && !is_savable_address(*gateway))
        return refused("the AI gateway address must start with https:// or http:// and hold no spaces");
    if (model && (model->size() > kMaxModelBytes || has_space_or_control(*model)))
        return refused("the model name must be one word of at most 200 bytes");
    // Filled only when an agent was sent; a null counts as not sent. The parsed command waits here
    // until the config is written.
    std::optional<AgentCommand> agent_command;
    if (const auto given = settings.find("agent"); given != settings.end() && !given->is_null()) {
        auto read = read_agent_setting(*given, state.config->get().agent);
        if (!read) return refused(read.error());
        agent_command = std::move(*read);
    }

    // Checks the pair as it would stand after the save, with stored values filling in for what was
    // not sent. With a key on record, sending only a plain http address of another machine is
    // refused; sending an empty key along with it passes, since value_or keeps the sent empty
    // text.
    AgentChoice agent = read_agent_choice();
    const std::string next_url = gateway.value_or(agent.gateway_url);
    const std::string next_key = key.value_or(state.config->get().gateway_key);
    // The agent refuses to send its key in clear across a network; say so now, not at the next task.
    if (!next_key.empty() && !next_url.empty() && !is_https_or_loopback(next_url))
        return refused(
            "the AI gateway key may only travel to an https:// address or to this machine "
            "(http://127.0.0.1 or http://localhost)");

    // `agent` still holds the stored choice, so sending only one of the two members writes the
    // other back as it was.
    if (gateway || model) {
        if (gateway) agent.gateway_url = *gateway;
        if (model) agent.model = *model;
        if (auto saved = save_agent_choice(state.agent_settings_lock, agent); !saved) return refused(saved.error());
    }
    if (endpoint || key || agent_command || notify != settings.end()) {
        auto saved = change_config(*state.config, [&](Config& next) {
            if (endpoint) next.endpoint_url = *endpoint;
            if (key) next.gateway_key = *key;
            if (agent_command) next.agent = std::move(*agent_command);
            if (notify != settings.end()) next.notifications = notify->get<bool>();
        });
        if (!saved) return refused(save_failure_line(saved.error()));
    }
    return contract::reply::SaveSettingsDone{};
}

// Only reports the choice; nothing is checked or saved until set_workspace gets the path.
contract::reply::ChooseFolder choose_folder(AppHandle& app) {
    const auto chosen = app.choose_folder();
    contract::reply::ChooseFolder answer;
    if (chosen) answer.path = path_text(*chosen);
    return answer;
}

contract::reply::SetWorkspace set_workspace(SharedState& state, const std::string& path, const Json& init,
                                            const Timing& timing) {
    using Refused = contract::reply::SetWorkspaceRefused;
    auto refused = [](std::string sentence) { return Refused{.error = std::move(sentence)}; };
    std::string text = trim(path);
    if (text.empty()) return refused("choose a folder for the workspace");
    // "~/work" becomes the home folder plus "/work". A form such as "~name/work" is not expanded
    // and fails the full-path test below.
    if (text == "~" || text.starts_with("~/")) text = path_text(home_dir()) + text.substr(1);
    const std::filesystem::path given(text);
    if (!given.is_absolute()) return refused("the workspace must be a full path, starting with /");
    std::error_code ec;
    if (!std::filesystem::is_directory(given, ec)) return refused("there is no folder at " + text);
    // Resolves links and "..", so the test for too wide a folder sees the real place:
    // "/home/user/work/.." is judged as /home/user. This must come before the git steps, or a
    // repository could be made in a folder that is then refused.
    const auto folder = std::filesystem::canonical(given, ec);
    if (ec) return refused("the folder " + text + " cannot be opened (" + ec.message() + ")");
    if (too_wide_for_a_workspace(folder))
        return refused("choose a folder of its own for the workspace, not " + path_text(folder) +
                       ": a reset there could remove your other files");

    auto repository = check_repository(folder, timing);
    if (!repository) return refused(repository.error());
    switch (repository->kind) {
        case RepositoryKind::Own: break;
        case RepositoryKind::InsideAnother:
            return refused("this folder is inside the git repository at " + repository->top +
                           " \u2014 choose that repository's own folder, or a folder outside it");
        case RepositoryKind::None: {
            // The type is tested first because get<bool>() throws on anything but a boolean.
            // Without a true, needs_repository lets the page ask and send the path again.
            if (!(init.is_boolean() && init.get<bool>()))
                return Refused{.error = "this folder is not a git repository yet", .needs_repository = true};
            if (auto made = init_repository(folder, timing); !made) return refused(made.error());
            break;
        }
    }

    const std::string resolved = path_text(folder);
    Status saved = ok_status();
    // Stays false when the folder already was the workspace, so choosing it again keeps the
    // snapshot marker.
    bool moved = false;
    state.config->with([&](Config& current) {
        if (current.workspace == resolved) return;
        Config next = current;
        next.workspace = resolved;
        // The file is written before the record in memory changes, so a failed save leaves
        // `current` as it was.
        saved = save_config_file(next, state.config->notices);
        if (!saved) return;
        current = std::move(next);
        moved = true;
    });
    if (!saved) return refused("the workspace could not be saved (" + saved.error() + ")");
    // The snapshot on record belongs to the folder before: a reset must not look for it here.
    if (moved) std::filesystem::remove(snapshot_marker_path(), ec);
    return contract::reply::SetWorkspaceDone{.path = resolved};
}

Status copy_text(AppHandle& app, const std::string& text) {
    if (!app.desktop().copy_to_clipboard(text)) return fail("the text could not be handed to the clipboard");
    return ok_status();
}

}  // namespace velto
