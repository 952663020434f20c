// Streams "agent_message_chunk" notifications from the fake agent through prompt_stream into
// on_text and reports chunks per second and the latency each chunk gains on its way (p50, p99).
// Each chunk carries the monotonic time at which the fake wrote it.
//
//   bench_agent_stream [chunks]      (default 100000)
//
// Three runs on one agent: "flood" (the fake writes in 64 KiB blocks as fast as it can: the
// throughput figure; its latencies are mostly time spent queued behind earlier chunks), "per line"
// (one write per chunk, unpaced) and "paced" (one chunk every 100 us: the latency a chunk gains
// when nothing queues up). "client cpu" is this process's CPU time per chunk (reader and owner
// threads), a figure that a busy machine does not distort.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/zeph_acp.h"
#include "tests/fakes/fake_agent/fake_agent.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    const char* name;
    long long count;
    bool batch;
    long long interval_us;
};

// CPU time of this process (owner and reader threads), in microseconds.
double cpu_us() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<long long>& values, double p) {
    if (values.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return static_cast<double>(values[k]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    const long long chunks = argc > 1 ? std::atoll(argv[1]) : 100000;
    const std::vector<Run> runs = {{"flood", chunks, true, 0},
                                   {"per line", chunks, false, 0},
                                   {"paced", std::min(chunks, 10000LL), false, 100}};

    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;

    velto::Json on = velto::Json::object();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        on["session/prompt#" + std::to_string(i + 1)] = velto::Json::array(
            {{{"do", "chunks"}, {"count", runs[i].count}, {"text", "a small piece of the agent's answer "},
              {"stamp", true}, {"batch", runs[i].batch}, {"interval_us", runs[i].interval_us}},
             {{"do", "answer"}}});
    }
    // No record file: the fake should not spend time writing one.
    const auto files = velto::test::use_fake_scenario(dir, {{"on", on}, {"record", "/dev/null"}});

    auto client = velto::ZephAcp::start(velto::test::fake_agent_path(), dir.string(), "", nullptr,
                                        velto::Timing::production());
    if (!client) {
        std::fprintf(stderr, "start: %s\n", client.error().c_str());
        return 1;
    }
    if (auto sid = client->new_session(dir.string()); !sid) {
        std::fprintf(stderr, "session: %s\n", sid.error().c_str());
        return 1;
    }

    std::printf("%-11s %9s %10s %10s %10s %10s %12s\n", "run", "chunks", "chunks/s", "p50 us", "p99 us", "max us",
                "client cpu us/chunk");
    int status = 0;
    for (const auto& run : runs) {
        std::vector<long long> latency;
        latency.reserve(static_cast<std::size_t>(run.count));
        long long first = 0, last = 0;
        auto on_text = [&](const std::string& text) {
            const long long now = now_ns();
            if (first == 0) first = now;
            last = now;
            latency.push_back(now - std::atoll(text.c_str()));
        };
        const double cpu_before = cpu_us();
        auto result = client->prompt_stream("go", on_text, [](const std::string&) {});
        const double cpu_per_chunk = (cpu_us() - cpu_before) / static_cast<double>(run.count);
        if (!result) {
            std::fprintf(stderr, "%s: %s\n", run.name, result.error().c_str());
            return 1;
        }
        const double seconds = static_cast<double>(last - first) / 1e9;
        const double rate = seconds > 0 ? static_cast<double>(latency.size() - 1) / seconds : 0;
        const double max_us = latency.empty() ? 0 : static_cast<double>(*std::max_element(latency.begin(), latency.end())) / 1000.0;
        const double p50 = percentile(latency, 0.50), p99 = percentile(latency, 0.99);
        std::printf("%-11s %9zu %10.0f %10.1f %10.1f %10.1f %12.2f\n", run.name, latency.size(), rate, p50, p99,
                    max_us, cpu_per_chunk);
        if (static_cast<long long>(latency.size()) != run.count) status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}
