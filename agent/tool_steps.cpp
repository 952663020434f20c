/*
 * Folds the agent's stream of tool-call updates into one bounded entry per tool call, ready to be
 * shown. ToolSteps::fold finds or creates the entry by id, overwrites just the fields the update
 * carries, and returns the whole entry when something changed. Text from the agent is cut to a
 * size and made valid UTF-8 before it is stored, and kinds and statuses are held to fixed lists.
 * An edit's old and new text are turned into a small diff by diff_text.
 */
#include "agent/tool_steps.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "agent_wire/agent_protocol.h"
#include "common/utf8.h"

namespace velto {
namespace {

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kContextLines = 3;
constexpr const char* kCutMark = "\n\u2026 (cut)";

// The pointer refers into `object` and is valid only as long as that lives unchanged; null stands
// for both an absent member and one that is not a text.
const std::string* text_member(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// One line, no control characters, at most `max` bytes: a title is a label, never a layout.
std::string one_line(std::string_view text, std::size_t max) {
    std::string out;
    out.reserve(std::min(text.size(), max + 4));
    // Only the first max + 4 bytes are looked at, so a huge title costs no more than a short one.
    // Bytes from 0x80 up pass unchanged, which keeps characters of several bytes whole.
    for (char c : text.substr(0, max + 4)) {
        const auto b = static_cast<unsigned char>(c);
        out += (b < 0x20 || b == 0x7F) ? ' ' : c;
    }
    return cut_bytes(lossy_utf8(out), max);
}

std::string bounded(std::string_view text, std::size_t max) {
    if (text.size() <= max) return lossy_utf8(text);
    const std::string mark = kCutMark;
    // The mark counts towards the limit. It takes 10 bytes in UTF-8, so with a `max` of 100 at
    // most 90 bytes of text remain. `max` must not be smaller than the mark, or the unsigned
    // subtraction wraps.
    return cut_bytes(lossy_utf8(text.substr(0, max)), max - mark.size()) + mark;
}

template <std::size_t N>
std::string one_of(const std::string* given, const std::array<const char*, N>& known, std::string fallback) {
    if (given)
        for (const char* k : known)
            if (*given == k) return k;
    return fallback;
}

const std::array<const char*, 10> kKinds = {"read",    "edit",  "delete", "move",        "search",
                                            "execute", "think", "fetch",  "switch_mode", "other"};
const std::array<const char*, 4> kStatuses = {"pending", "in_progress", "completed", "failed"};

// A line feed ends a line and does not start another: "a\n" gives one line, "a\n\nb" gives three,
// and an empty text none. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The detail the update's content gives: the diffs of an edit, else the texts it holds.
std::optional<std::pair<std::string, std::string>> detail_of(const Json& content) {
    if (!content.is_array()) return std::nullopt;
    std::string diffs, texts;
    for (const Json& item : content) {
        const std::string* type = text_member(item, "type");
        if (!type) continue;
        if (*type == "diff") {
            const std::string* path = text_member(item, "path");
            const std::string* new_text = text_member(item, "newText");
            const std::string* old_text = text_member(item, "oldText");
            // Without the new text there is nothing to show. A missing old text, as for a new
            // file, counts as empty, so each line appears as added.
            if (!new_text) continue;
            if (!diffs.empty()) diffs += '\n';
            diffs += diff_text(path ? *path : std::string(), old_text ? *old_text : std::string(), *new_text,
                               kMaxToolDetailBytes);
        } else if (*type == "content") {
            const Json* inner = member(item, "content");
            const std::string* text = inner ? text_member(*inner, "text") : nullptr;
            if (!text) continue;
            if (!texts.empty()) texts += '\n';
            // Copying slightly more than the limit leaves an overlong text still over it, which is
            // how bounded() knows to add the cut mark.
            texts.append(*text, 0, std::min(text->size(), kMaxToolDetailBytes + 4));
        }
        if (diffs.size() + texts.size() > kMaxToolDetailBytes) break;
    }
    if (!diffs.empty()) return std::pair{bounded(diffs, kMaxToolDetailBytes), std::string("diff")};
    if (!texts.empty()) return std::pair{bounded(texts, kMaxToolDetailBytes), std::string("output")};
    return std::nullopt;
}

}  // namespace

// Strips the lines both texts share at the start and at the end, then shows everything between as
// removed and then added. From "a b c" to "a x c", one letter a line, head and tail are both 1 and
// the lines after the path are " a", "-b", "+x", " c". Equal lines inside the changed part are not
// singled out.
std::string diff_text(const std::string& path, const std::string& old_text, const std::string& new_text,
                      std::size_t max_bytes) {
    const auto a = lines_of(old_text);
    const auto b = lines_of(new_text);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    // The tail may use only lines the head has not taken, or one line would count twice. From "a
    // a" to "a", one letter a line, the head is 1 and the tail stays 0, which leaves one "-a".
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;

    std::string out = path.empty() ? std::string("(a file)") : one_line(path, kMaxToolTitleBytes);
    if (head == a.size() && head == b.size()) return out;  // nothing changed
    auto add = [&](char sign, std::string_view line) {
        // Tested before a line is added, so the text may pass the limit by one line; bounded()
        // then cuts it back and marks the cut.
        if (out.size() > max_bytes) return;
        out += '\n';
        out += sign;
        out += line;
    };
    for (std::size_t i = head > kContextLines ? head - kContextLines : 0; i < head; ++i) add(' ', a[i]);
    for (std::size_t i = head; i < a.size() - tail; ++i) add('-', a[i]);
    for (std::size_t i = head; i < b.size() - tail; ++i) add('+', b[i]);
    for (std::size_t i = b.size() - tail; i < std::min(b.size(), b.size() - tail + kContextLines); ++i) add(' ', b[i]);
    return bounded(out, max_bytes);
}

std::optional<Json> ToolSteps::fold(const Json& update) {
    const std::string* kind_of_update = text_member(update, "sessionUpdate");
    if (!kind_of_update) return std::nullopt;
    const bool opening = *kind_of_update == agent_wire::kToolCall;
    if (!opening && *kind_of_update != agent_wire::kToolCallUpdate) return std::nullopt;

    std::string id;
    // The id is cleaned and cut the same way on each update, so later updates of a call find the
    // key its first one made. Only an opening call may lack an id; it is given a numbered one.
    if (const std::string* given = text_member(update, "toolCallId")) id = cut_bytes(lossy_utf8(*given), kMaxIdBytes);
    else if (opening) id = "step-" + std::to_string(++unnamed_);
    else return std::nullopt;  // an update of nothing known

    auto it = entries_.find(id);
    const bool created = it == entries_.end();
    if (created) {
        // A full table turns away new ids only; steps already in it still take updates. An update
        // with an id not seen before creates an entry just as an opening call does.
        if (entries_.size() >= kMaxToolSteps) return std::nullopt;
        it = entries_.emplace(id, Json{{"id", id}, {"kind", "other"}, {"status", "pending"}, {"title", "working"}})
                 .first;
    }
    Json& entry = it->second;
    // A copy to compare with at the end, so an update that changes nothing is not reported.
    const Json before = entry;
    if (const std::string* title = text_member(update, "title"); title && has_non_space(*title))
        entry["title"] = one_line(trim(std::string_view(*title).substr(0, kMaxToolTitleBytes * 2)), kMaxToolTitleBytes);
    // An absent kind leaves the entry's kind alone, while one that is not in the list becomes
    // "other". The status below differs: an unknown one keeps the status already held.
    if (member(update, "kind")) entry["kind"] = one_of(text_member(update, "kind"), kKinds, "other");
    if (member(update, "status"))
        entry["status"] = one_of(text_member(update, "status"), kStatuses, entry["status"].get<std::string>());
    if (const Json* content = member(update, "content")) {
        // New detail replaces the old and is not appended to it; content without a usable diff or
        // text leaves the earlier detail in place.
        if (auto detail = detail_of(*content)) {
            entry["detail"] = std::move(detail->first);
            entry["detail_kind"] = std::move(detail->second);
        }
    }
    // A new entry is reported even when the update set nothing beyond the defaults, so the step
    // appears at once.
    if (entry == before && !created) return std::nullopt;
    return entry;
}

}  // namespace velto
