/*
 * Converts stored conversation records into the typed reply the page gets, keeping their order.
 * The command reads the records afresh on each call and passes them to the conversion, which
 * touches no shared state. Parts are loose JSON, so each is checked here, and one that fits
 * neither shape is left out without losing its record.
 */
#include "events/conversation_view.h"

namespace velto {

namespace {

using Entry = contract::reply::GetConversation::EntriesItem;
using Part = Entry::PartsItem;

// A step without an id is dropped; its other texts may be missing. The two detail fields are set
// only when they are strings, so absent stays distinct from empty.
std::optional<Part::Step> step_of(const Json& step) {
    Part::Step out{.id = text_or(step, "id"),
                   .title = text_or(step, "title"),
                   .kind = text_or(step, "kind"),
                   .status = text_or(step, "status")};
    if (out.id.empty()) return std::nullopt;
    if (const Json* d = member(step, "detail"); d && d->is_string()) out.detail = d->get<std::string>();
    if (const Json* k = member(step, "detail_kind"); k && k->is_string()) out.detail_kind = k->get<std::string>();
    return out;
}

}  // namespace

contract::reply::GetConversation conversation_view(const std::vector<ConversationRecord>& records) {
    contract::reply::GetConversation view;
    view.entries.reserve(records.size());
    for (const ConversationRecord& r : records) {
        Entry e{.kind = r.kind == ConversationRecord::Kind::Note ? "note" : "turn",
                .at = static_cast<std::int64_t>(r.at),
                .user = r.user,
                .usage = r.usage,
                .outcome = r.outcome,
                .sentence = r.sentence};
        for (const Json& part : r.parts) {
            // Text wins when a part has both; a text that is not a string falls through to the
            // step check.
            if (const Json* text = member(part, "text"); text && text->is_string()) {
                e.parts.push_back(Part{.text = text->get<std::string>()});
            } else if (const Json* step = member(part, "step")) {
                if (auto s = step_of(*step)) e.parts.push_back(Part{.step = std::move(*s)});
            }
        }
        view.entries.push_back(std::move(e));
    }
    return view;
}

contract::reply::GetConversation get_conversation(AppHandle& app) {
    return conversation_view(app.activity().conversation.read());
}

}  // namespace velto
