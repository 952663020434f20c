// zeph's stream from the AI gateway: server-sent events carrying chat-completion chunks.
// Properties: the events are the same however the bytes are split; the reply's text is exactly
// the pieces passed on, in order, and valid UTF-8, as are the tool calls' names; a stream the
// gateway broke is refused with a sentence in valid UTF-8.
#include "common/utf8.h"
#include "tests/fuzz/fuzz_check.h"
#include "zeph/chat_stream.h"
#include "zeph/sse.h"

using namespace velto;
using namespace velto::zeph;

namespace {

struct Read {
    std::vector<std::string> events;
    bool ok = true;
};

Read read_events(std::string_view bytes, std::size_t piece) {
    Read out;
    SseParser parser(1 << 16);
    for (std::size_t at = 0; at < bytes.size() && out.ok; at += piece)
        out.ok = parser.feed(bytes.substr(at, piece), [&](std::string_view data) {
            out.events.emplace_back(data);
            return true;
        });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    const std::size_t piece = 1 + fuzz::take_byte(rest) % 23;
    const Read whole = read_events(rest, rest.size() + 1);
    const Read split = read_events(rest, piece);
    FUZZ_CHECK(whole.ok == split.ok);
    FUZZ_CHECK(whole.events == split.events);

    std::string passed_on;
    ChatStream stream([&](const std::string& text) { passed_on += text; });
    for (const std::string& event : whole.events) {
        auto status = stream.on_data(event);
        if (!status) {
            FUZZ_CHECK(is_valid_utf8(status.error()) && !status.error().empty());
            break;
        }
        if (stream.ended()) break;
    }
    const ModelReply reply = stream.take();
    FUZZ_CHECK(reply.text == passed_on);
    FUZZ_CHECK(is_valid_utf8(reply.text));
    for (const auto& call : reply.tool_calls) FUZZ_CHECK(is_valid_utf8(call.name) && is_valid_utf8(call.id));
    return 0;
}
