#include "zeph/session_store.h"

#include <algorithm>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "common/record_file.h"
#include "common/utf8.h"

namespace velto::zeph {

namespace {

constexpr RecordBounds kBounds{kKeptTurns, kKeptBytes};

std::filesystem::path session_path(const std::string& id) { return sessions_dir() / (id + ".jsonl"); }

// A message as it is kept: long texts cut; tool arguments that would no longer read are emptied,
// since the gateway refuses a history with arguments that are not a JSON object.
Json kept_message(Json message) {
    if (!message.is_object()) return message;
    if (auto it = message.find("content");
        it != message.end() && it->is_string() && it->get_ref<const std::string&>().size() > kKeptMessageBytes)
        *it = cut_bytes(it->get<std::string>(), kKeptMessageBytes);
    if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
        for (Json& call : *calls) {
            Json* fn = call.is_object() && call.contains("function") ? &call["function"] : nullptr;
            if (!fn || !fn->is_object()) continue;
            const Json* args = member(*fn, "arguments");
            if (args && args->is_string() && args->get_ref<const std::string&>().size() > kKeptMessageBytes)
                (*fn)["arguments"] = "{}";
        }
    }
    return message;
}

// The least recently written session files beyond kKeptSessions go.
void prune_sessions() {
    std::error_code ec;
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
    for (const auto& entry : std::filesystem::directory_iterator(sessions_dir(), ec)) {
        // Only zeph's own session files: nothing else in the folder is ever removed.
        if (!entry.is_regular_file(ec) || entry.path().extension() != ".jsonl" ||
            !is_session_id(entry.path().stem().string()))
            continue;
        files.emplace_back(entry.last_write_time(ec), entry.path());
        if (files.size() > 4 * kKeptSessions) break;  // a folder stuffed by someone else is not walked whole
    }
    if (files.size() <= kKeptSessions) return;
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i + kKeptSessions < files.size(); ++i) std::filesystem::remove(files[i].second, ec);
}

}  // namespace

std::filesystem::path sessions_dir() { return zeph_dir() / "sessions"; }

bool is_session_id(const std::string& id) {
    if (id.size() != 21 || id.rfind("zeph-", 0) != 0) return false;
    return std::all_of(id.begin() + 5, id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status keep_turn(const std::string& session_id, const Json& messages) {
    if (!is_session_id(session_id)) return fail("not a session id of zeph's");
    // The folder is zeph's own: a link or another user's folder in its place is refused.
    if (auto dir = make_private_dir(sessions_dir()); !dir) return dir;
    Json kept = Json::array();
    if (messages.is_array())
        for (const Json& m : messages) kept.push_back(kept_message(m));
    auto written = append_record(session_path(session_id), Json{{"messages", std::move(kept)}}, kBounds);
    if (written) prune_sessions();
    return written;
}

std::optional<Json> kept_turns(const std::string& session_id) {
    if (!is_session_id(session_id)) return std::nullopt;
    // The folder is zeph's own, never a link to somewhere else.
    std::error_code ec;
    if (std::filesystem::is_symlink(sessions_dir(), ec)) return std::nullopt;
    Json turns = Json::array();
    for (Json& record : read_records(session_path(session_id), kBounds)) {
        Json* messages = record.contains("messages") ? &record["messages"] : nullptr;
        if (!messages || !messages->is_array()) continue;
        // Only messages the gateway takes back: objects with a role.
        Json turn = Json::array();
        for (Json& m : *messages)
            if (m.is_object() && member(m, "role") && (*member(m, "role")).is_string()) turn.push_back(std::move(m));
        if (!turn.empty()) turns.push_back(std::move(turn));
    }
    if (turns.empty()) return std::nullopt;
    return turns;
}

}  // namespace velto::zeph
