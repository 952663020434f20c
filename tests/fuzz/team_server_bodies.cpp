// The request bodies the team server reads from machines. Properties: a body that does not parse
// or has the wrong shape is refused with a sentence in valid UTF-8; a log batch that reads keeps
// its texts within their bounds and, written back and read again, is the same batch; a plan
// request and a link start keep the machine's name within its bound.
#include "common/utf8.h"
#include "team_server/wire.h"
#include "tests/fuzz/fuzz_check.h"

using namespace velto;
using namespace velto::teamserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = parse_body(std::string(fuzz::as_text(data, size)));
    if (!body) {
        FUZZ_CHECK(is_valid_utf8(body.error()));
        return 0;
    }
    auto check_error = [](const std::string& error) { FUZZ_CHECK(is_valid_utf8(error) && !error.empty()); };

    auto batch = read_log_batch(*body);
    if (batch) {
        FUZZ_CHECK(batch->machine.size() <= team_wire::kMachineNameMax && !batch->machine.empty());
        Json events = Json::array();
        for (const auto& e : batch->events) {
            FUZZ_CHECK(e.kind.size() <= team_wire::kEventKindMax && e.summary.size() <= team_wire::kEventSummaryMax);
            FUZZ_CHECK(e.payload.size() <= team_wire::kEventPayloadMax &&
                       e.content.size() <= team_wire::kEventContentMax);
            FUZZ_CHECK(is_valid_utf8(e.kind) && is_valid_utf8(e.summary) && is_valid_utf8(e.content));
            events.push_back(
                Json{{"kind", e.kind}, {"summary", e.summary}, {"payload", e.payload}, {"content", e.content}});
        }
        auto again = read_log_batch(Json{{"machine", batch->machine}, {"events", events}});
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(again->machine == batch->machine && again->events.size() == batch->events.size());
        for (std::size_t i = 0; i < batch->events.size(); ++i) {
            FUZZ_CHECK(again->events[i].kind == batch->events[i].kind);
            FUZZ_CHECK(again->events[i].summary == batch->events[i].summary);
            FUZZ_CHECK(again->events[i].payload == batch->events[i].payload);
            FUZZ_CHECK(again->events[i].content == batch->events[i].content);
        }
    } else {
        check_error(batch.error());
    }

    auto plan = read_plan_request(*body);
    if (plan) {
        FUZZ_CHECK(plan->machine.size() <= team_wire::kMachineNameMax && is_valid_utf8(plan->machine));
        FUZZ_CHECK(parse_json(dump_compact(plan->situation)).has_value());
    } else {
        check_error(plan.error());
    }

    auto machine = read_link_start(*body);
    if (machine) FUZZ_CHECK(machine->size() <= team_wire::kMachineNameMax);
    else check_error(machine.error());
    return 0;
}
