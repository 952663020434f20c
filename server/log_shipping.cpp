#include "server/log_shipping.h"

#include "common/utf8.h"
#include "events/activity_log.h"
#include "server/api.h"

namespace velto {

void flush_log(const Config& config, const Timing& timing) {
    auto lines = drain_log_lines();
    auto events = drain_events();

    Json batch = Json::array();
    for (auto& event : events) batch.push_back(std::move(event));
    for (auto& line : lines) batch.push_back(Json{{"kind", "log"}, {"summary", std::move(line)}});
    if (batch.empty()) return;

    Api api(config);
    auto sent = api.post("/log", Json{{"machine", config.machine}, {"events", std::move(batch)}},
                         timing.log_limit);
    if (!sent) append_log_line("log ship failed: " + cut_bytes(sent.error(), 120));
}

void ship_logs_now(AppHandle& app, SharedState& state) {
    const Config copy = state.config->get();
    flush_log(copy, app.timing());
}

}  // namespace velto
