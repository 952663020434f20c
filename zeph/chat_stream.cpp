/*
 * Builds one ModelReply out of the JSON chunks of a stream. on_data takes the events in order,
 * appends text to the reply and passes it on at once, and hands tool call pieces to
 * add_tool_delta, which joins them into whole calls; take() is for after the last event. Optional
 * fields are read loosely, so that one of the wrong type is treated as absent instead of failing
 * the reply.
 */
#include "zeph/chat_stream.h"

#include "common/utf8.h"

namespace velto::zeph {

namespace {

std::optional<Usage> read_usage(const Json& u) {
    if (!u.is_object()) return std::nullopt;
    Usage usage;
    // A count that is missing, negative or fractional becomes 0.
    auto count = [&](const char* key) -> std::uint64_t {
        const auto it = u.find(key);
        return it != u.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    usage.tokens = count("total_tokens");
    // Without a usable total the two parts are added: 900 prompt and 100 completion tokens give
    // 1000.
    if (usage.tokens == 0) usage.tokens = count("prompt_tokens") + count("completion_tokens");
    // The cost may be a bare number, which leaves the currency at USD, or an object with an amount
    // and a currency.
    if (const auto cost = u.find("cost"); cost != u.end()) {
        if (cost->is_number()) {
            usage.cost = cost->get<double>();
        } else if (cost->is_object()) {
            const auto amount = cost->find("amount");
            if (amount != cost->end() && amount->is_number()) usage.cost = amount->get<double>();
            const std::string currency = text_or(*cost, "currency");
            if (!currency.empty()) usage.currency = currency;
        }
    }
    return usage;
}

}  // namespace

std::string gateway_detail(const Json& body, std::size_t max) {
    std::string text;
    if (body.is_object()) {
        const auto error = body.find("error");
        if (error != body.end() && error->is_string()) text = error->get<std::string>();
        else if (error != body.end() && error->is_object()) text = text_or(*error, "message");
        if (text.empty()) text = text_or(body, "message");
    }
    // One line of plain text, whatever the far side sent.
    std::string line;
    for (const char c : text) {
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        if (control) {
            // A run of control characters becomes a single space and a leading run vanishes, so
            // "bad", CR, LF, "key" reads "bad key".
            if (!line.empty() && line.back() != ' ') line.push_back(' ');
        } else {
            line.push_back(c);
        }
    }
    line = trim(line);
    if (line.size() > max) line = cut_bytes(line, max) + "…";
    return line;
}

Status ChatStream::on_data(std::string_view data) {
    if (trim(data) == "[DONE]") {
        done_ = true;
        return ok_status();
    }
    const auto chunk = parse_json(data);
    if (!chunk || !chunk->is_object()) return fail("The AI gateway sent a reply zeph could not read.");
    if (chunk->contains("error")) {
        const std::string detail = gateway_detail(*chunk);
        return fail("The AI gateway reported an error while answering" +
                    (detail.empty() ? std::string(".") : ": " + detail + (detail.back() == '.' ? "" : ".")));
    }
    // A later usage object replaces an earlier one rather than adding to it.
    if (const auto usage = chunk->find("usage"); usage != chunk->end() && usage->is_object())
        reply_.usage = read_usage(*usage);

    const auto choices = chunk->find("choices");
    // A chunk that carries usage alone has no choices to read and is still valid.
    if (choices == chunk->end() || !choices->is_array()) return ok_status();
    for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
            if (const auto content = delta->find("content"); content != delta->end() && content->is_string()) {
                const std::string piece = content->get<std::string>();
                if (!piece.empty()) {
                    reply_.text += piece;
                    on_text_(piece);
                }
            }
            if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array())
                for (const auto& call : *calls) add_tool_delta(call);
        }
        const std::string finish = text_or(choice, "finish_reason");
        if (!finish.empty()) reply_.finish_reason = finish;
    }
    return ok_status();
}

void ChatStream::add_tool_delta(const Json& call) {
    if (!call.is_object()) return;
    // A call arrives in pieces: the first names it, later ones carry more of its arguments.
    // Pieces are matched by index, else by id; a piece with neither continues the last call.
    const std::string id = text_or(call, "id");
    ToolCall* target = nullptr;
    const auto index = call.find("index");
    if (index != call.end() && index->is_number_unsigned()) {
        const auto i = index->get<std::size_t>();
        // The index comes from the gateway and sets the vector's size, so it is bounded; 256 or
        // more falls through to the id, then to the last call. A first piece with index 2 makes
        // three entries, of which 0 and 1 stay blank unless filled later.
        if (i < 256) {
            if (reply_.tool_calls.size() <= i) reply_.tool_calls.resize(i + 1);
            target = &reply_.tool_calls[i];
        }
    }
    if (!target && !id.empty()) {
        for (auto& existing : reply_.tool_calls)
            if (existing.id == id) target = &existing;
        if (!target) target = &reply_.tool_calls.emplace_back();
    }
    if (!target) {
        if (reply_.tool_calls.empty()) reply_.tool_calls.emplace_back();
        target = &reply_.tool_calls.back();
    }
    // An id or a name overwrites the earlier one, while arguments are appended: the pieces
    // {"path": and "a.txt"} become {"path":"a.txt"}, so they can be parsed only once the last
    // piece has come.
    if (!id.empty()) target->id = id;
    const auto function = call.find("function");
    if (function == call.end() || !function->is_object()) return;
    const std::string name = text_or(*function, "name");
    if (!name.empty()) target->name = name;
    target->arguments += text_or(*function, "arguments");
}

}  // namespace velto::zeph
