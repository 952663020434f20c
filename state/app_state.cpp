/*
 * Turns the run state into JSON text and back. Reading goes from the file through read_app_state
 * to parse_app_state, where one bad member rejects the whole text, so a caller gets either the
 * full record or an empty one, not a half-read one. Saving builds the whole text anew with
 * app_state_text and replaces the file with it. Nothing is kept in memory between calls.
 */
#include "state/app_state.h"

#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"

namespace velto {

std::filesystem::path state_path() { return velto_dir() / "state.json"; }

namespace {

// The field readers have already run when this looks at their results. Absent fails as much as
// WrongType does, which is what makes the listed members required.
bool all_ok(std::initializer_list<Field> fields) {
    for (Field f : fields)
        if (f != Field::Ok) return false;
    return true;
}

// An added member older files lack: absent or null leaves it empty, a wrong type is an error.
bool read_task_id(const Json& obj, std::optional<std::uint64_t>& out) {
    std::uint64_t id = 0;
    switch (read_u64(obj, "task_id", id)) {
        case Field::Ok: out = id; return true;
        case Field::Absent: return true;
        // A null id passes and leaves the result empty; a text such as "7" fails the whole record.
        case Field::WrongType: return obj.at("task_id").is_null();
    }
    return false;
}

// A missing member and null both mean absent; anything but an object is an error.
template <class T, class Reader>
bool read_optional(const Json& obj, const char* key, std::optional<T>& out, Reader reader) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_object()) return false;
    // The value is filled apart and moved out only once the reader accepts it, so a refused object
    // leaves the result untouched.
    T value;
    if (!reader(*it, value)) return false;
    out = std::move(value);
    return true;
}

}  // namespace

std::optional<AppState> parse_app_state(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    AppState state;
    bool ok = read_optional<PendingPrompt>(
        *parsed, "pending_prompt", state.pending_prompt, [](const Json& o, PendingPrompt& p) {
            return all_ok({read_text(o, "channel", p.channel), read_text(o, "title", p.title),
                           read_text(o, "prompt", p.prompt), read_u64(o, "received_at", p.received_at)}) &&
                   read_task_id(o, p.task_id);
        });
    // After a bad pending_prompt the outcome is not read at all.
    ok =
        ok && read_optional<RunOutcome>(*parsed, "last_outcome", state.last_outcome, [](const Json& o, RunOutcome& r) {
            return all_ok({read_text(o, "channel", r.channel), read_text(o, "title", r.title), read_bool(o, "ok", r.ok),
                           read_text(o, "summary", r.summary), read_u64(o, "finished_at", r.finished_at)}) &&
                   read_task_id(o, r.task_id);
        });
    if (!ok) return std::nullopt;
    return state;
}

AppState read_app_state() {
    auto text = read_settings_file(state_path());
    if (!text) return {};
    return parse_app_state(*text).value_or(AppState{});
}

std::string app_state_text(const AppState& state) {
    OrderedJson j = OrderedJson::object();
    // Setting both keys first fixes their order and writes null for an empty one, which
    // read_optional takes as absent.
    j["pending_prompt"] = nullptr;
    j["last_outcome"] = nullptr;
    if (const auto& p = state.pending_prompt) {
        OrderedJson o;
        o["channel"] = p->channel;
        o["title"] = p->title;
        o["prompt"] = p->prompt;
        o["received_at"] = p->received_at;
        if (p->task_id) o["task_id"] = *p->task_id;
        j["pending_prompt"] = std::move(o);
    }
    if (const auto& r = state.last_outcome) {
        OrderedJson o;
        o["channel"] = r->channel;
        o["title"] = r->title;
        o["ok"] = r->ok;
        o["summary"] = r->summary;
        o["finished_at"] = r->finished_at;
        if (r->task_id) o["task_id"] = *r->task_id;
        j["last_outcome"] = std::move(o);
    }
    return dump_pretty(j);
}

void save_app_state(const AppState& state) {
    const auto path = state_path();
    (void)make_private_dir(path.parent_path());
    (void)write_file_atomic(path, app_state_text(state), FileMode::OwnerOnly);
}

}  // namespace velto
