/*
 * Turns conversation records into JSON and back and keeps them in one bounded file. Writing and
 * reading pass through the same kept_ helpers, so parts and usage from the file are held to the
 * same bounds as those going into it. One mutex guards the file access and a counter that clear()
 * raises. A caller can take current() before some work and hand it to record() afterwards, and a
 * record from before a clear is then dropped.
 */
#include "state/conversation.h"

#include "common/files.h"
#include "common/paths.h"
#include "common/record_file.h"
#include "common/utf8.h"

namespace velto {

namespace {

constexpr RecordBounds kBounds{kConversationRecords, kConversationBytes};

// Copies known members only, and only those that are texts. A step without an id is refused; a
// missing title, kind or status becomes an empty text, while detail and detail_kind are simply
// left out.
std::optional<Json> kept_step(const Json& step) {
    if (!step.is_object()) return std::nullopt;
    Json kept = Json::object();
    for (const char* key : {"id", "title", "kind", "status", "detail_kind"})
        if (const Json* v = member(step, key); v && v->is_string()) kept[key] = cut_bytes(v->get<std::string>(), 300);
    if (const Json* v = member(step, "detail"); v && v->is_string())
        kept["detail"] = cut_bytes(v->get<std::string>(), kConversationStepDetailBytes);
    if (!kept.contains("id")) return std::nullopt;
    for (const char* key : {"title", "kind", "status"})
        if (!kept.contains(key)) kept[key] = "";
    return kept;
}

// The parts within their bounds: the words cut once kConversationTextBytes are kept in all.
Json kept_parts(const Json& parts) {
    Json out = Json::array();
    if (!parts.is_array()) return out;
    // One allowance shared by all the words: with 10 bytes of room, texts of 6 and 8 bytes keep 6
    // and at most 4.
    std::size_t text_room = kConversationTextBytes;
    for (const Json& part : parts) {
        // Counts the parts kept, so refused steps and emptied texts do not use up the limit.
        if (out.size() >= kConversationParts) break;
        if (const Json* text = member(part, "text"); text && text->is_string()) {
            // Goes on instead of stopping, so steps that follow the last words are still kept.
            if (text_room == 0) continue;
            std::string kept = cut_bytes(text->get<std::string>(), text_room);
            text_room -= kept.size();
            if (!kept.empty()) out.push_back({{"text", std::move(kept)}});
        } else if (const Json* step = member(part, "step")) {
            if (auto kept = kept_step(*step)) out.push_back({{"step", std::move(*kept)}});
        }
    }
    return out;
}

Json kept_usage(const Json& usage) {
    Json out = Json::object();
    if (const Json* c = member(usage, "cents"); c && c->is_number()) out["cents"] = *c;
    // A negative or fractional token count is left out, while cents may be any number.
    if (const Json* t = member(usage, "tokens"); t && t->is_number_unsigned()) out["tokens"] = *t;
    return out;
}

}  // namespace

std::filesystem::path conversation_path() { return velto_dir() / "conversation.jsonl"; }

Json conversation_json(const ConversationRecord& r) {
    if (r.kind == ConversationRecord::Kind::Note)
        return {{"kind", "note"}, {"at", r.at}, {"text", cut_bytes(r.sentence, kConversationTextBytes)}};
    Json j{{"kind", "turn"},
           {"at", r.at},
           {"user", cut_bytes(r.user, kConversationTextBytes)},
           {"parts", kept_parts(r.parts)},
           {"outcome", r.outcome}};
    // Usage, sentence and session are left out when there is nothing to say; conversation_record
    // accepts a turn without them.
    if (const Json usage = kept_usage(r.usage); !usage.empty()) j["usage"] = usage;
    if (!r.sentence.empty()) j["sentence"] = cut_bytes(r.sentence, kConversationTextBytes);
    if (r.session)
        j["session"] = {{"id", cut_bytes(r.session->id, 1024)},
                        {"agent", cut_bytes(r.session->agent, 4096)},
                        {"cwd", cut_bytes(r.session->cwd, 4096)}};
    return j;
}

std::optional<ConversationRecord> conversation_record(const Json& j) {
    ConversationRecord r;
    const std::string kind = text_or(j, "kind");
    // A time of the wrong type refuses the record; a missing one leaves the field's initial value.
    if (read_u64(j, "at", r.at) == Field::WrongType) return std::nullopt;
    if (kind == "note") {
        r.kind = ConversationRecord::Kind::Note;
        r.sentence = text_or(j, "text");
        return r;
    }
    if (kind != "turn") return std::nullopt;
    r.user = text_or(j, "user");
    if (const Json* parts = member(j, "parts")) r.parts = kept_parts(*parts);
    const std::string outcome = text_or(j, "outcome");
    // An outcome that is missing or unknown reads as done, so the result is one of the three known
    // values.
    r.outcome = outcome == conversation_outcome::kFailed    ? conversation_outcome::kFailed
                : outcome == conversation_outcome::kStopped ? conversation_outcome::kStopped
                                                            : conversation_outcome::kDone;
    r.sentence = text_or(j, "sentence");
    if (const Json* usage = member(j, "usage")) r.usage = kept_usage(*usage);
    if (const Json* s = member(j, "session"); s && s->is_object()) {
        AgentSession session{text_or(*s, "id"), text_or(*s, "agent"), text_or(*s, "cwd")};
        // A session without an id is dropped, so last_session passes over that turn.
        if (!session.id.empty()) r.session = std::move(session);
    }
    return r;
}

std::vector<ConversationRecord> ConversationFile::read() {
    std::vector<Json> lines;
    {
        // The lock covers only the reading of the file; turning lines into records works on this
        // call's own copy and holds up no writer.
        std::lock_guard held(mu_);
        lines = read_records(conversation_path(), kBounds);
    }
    std::vector<ConversationRecord> out;
    out.reserve(lines.size());
    // A line that is no valid record is skipped without losing the others, which keep their order.
    for (const Json& line : lines)
        if (auto r = conversation_record(line)) out.push_back(std::move(*r));
    return out;
}

std::uint64_t ConversationFile::current() {
    std::lock_guard held(mu_);
    return current_;
}

Result<bool> ConversationFile::record(const ConversationRecord& record, std::optional<std::uint64_t> of) {
    std::lock_guard held(mu_);
    // Compared under the same lock as the append, so no clear can slip in between. If current()
    // gave 3 and a clear made it 4, a record for 3 returns false and writes nothing. Without a
    // number the record is appended regardless.
    if (of && *of != current_) return false;
    if (auto written = append_record(conversation_path(), conversation_json(record), kBounds); !written)
        return written.failure();
    return true;
}

Status ConversationFile::clear() {
    std::lock_guard held(mu_);
    // Raised before the write and not taken back if that fails, so records from before the clear
    // are refused either way.
    ++current_;
    return write_records(conversation_path(), {}, kBounds);
}

std::optional<AgentSession> last_session(const std::vector<ConversationRecord>& records) {
    // Goes from the newest back, past notes and turns without a session, so an older turn's
    // session can be the answer.
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->kind == ConversationRecord::Kind::Turn && it->session) return it->session;
    return std::nullopt;
}

bool ends_with_turn(const std::vector<ConversationRecord>& records) {
    return !records.empty() && records.back().kind == ConversationRecord::Kind::Turn;
}

}  // namespace velto
