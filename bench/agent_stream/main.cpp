// Streams "agent_message_chunk" notifications from the fake agent through prompt_stream into
// on_text and reports chunks per second and the latency each chunk gains on its way (p50, p99).
// Each chunk carries the monotonic time at which the fake wrote it.
//
//   bench_agent_stream [chunks] [flood seconds]      (defaults 100000 and 60)
//
// Three runs on one agent: "flood" (the fake writes in 64 KiB blocks as fast as it can: the
// throughput figure; its latencies are mostly time spent queued behind earlier chunks), "per line"
// (one write per chunk, unpaced) and "paced" (one chunk every 100 us: the latency a chunk gains
// when nothing queues up). "client cpu" is this process's CPU time per chunk (reader and owner
// threads), a figure that a busy machine does not distort.
//
// Then memory: the peak resident size of this process while an agent floods it, against a quiet
// baseline: chunks inside a turn for the flood time (read and streamed on, the reply text kept up
// to its bound), output between turns for the flood time (nobody reads: the reader stops, the agent
// waits on its pipe), 1 GiB of chunks in one turn, and a one-shot answer of 1 GiB.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_client.h"
#include "agent/zeph_ask.h"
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

// This process's resident size now and at its peak since the last reset, in MiB.
double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double percentile(std::vector<long long>& values, double p) {
    if (values.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return static_cast<double>(values[k]) / 1000.0;
}

// One agent per run, each told what to flood; the peak resident size of this process meanwhile.
int memory_runs(const std::filesystem::path& dir, long long flood_ms) {
    using velto::Json;
    const std::string piece(1000, 'f');  // 1000 bytes of text per chunk
    const long long gib_chunks = (1LL << 30) / 1000;
    std::printf("\n%-34s %12s %12s %12s %12s\n", "memory run", "streamed MiB", "kept MiB", "peak MiB", "base MiB");
    auto report = [](const char* name, double streamed, double kept, double peak, double base) {
        std::printf("%-34s %12.0f %12.1f %12.1f %12.1f\n", name, streamed, kept, peak, base);
        std::fflush(stdout);
    };
    auto flood = [&](long long count, long long for_ms) {
        Json a = {{"do", "chunks"}, {"count", count}, {"text", piece}, {"batch", true}};
        if (for_ms >= 0) a["for_ms"] = for_ms;
        return a;
    };
    auto start = [&](Json on) -> std::optional<velto::AgentClient> {
        velto::test::use_fake_scenario(dir, {{"on", on}, {"record", "/dev/null"}});
        auto c = velto::AgentClient::start(velto::test::fake_agent_path(), dir.string(), "", nullptr,
                                           velto::Timing::production());
        if (!c || !c->new_session(dir.string())) return std::nullopt;
        return std::move(*c);
    };
    const std::string flood_name = "chunks in a turn for " + std::to_string(flood_ms / 1000) + " s";
    const std::string between_name = "output between turns for " + std::to_string(flood_ms / 1000) + " s";

    // Inside a turn: read and streamed on as fast as it comes.
    for (const auto& [name, on] : std::vector<std::pair<std::string, Json>>{
             {flood_name, {{"session/prompt", Json::array({flood(1LL << 40, flood_ms), {{"do", "answer"}}})}}},
             {"1 GiB of chunks in one turn",
              {{"session/prompt", Json::array({flood(gib_chunks, -1), {{"do", "answer"}}})}}}}) {
        auto client = start(on);
        if (!client) return 1;
        const double base = status_mib("VmRSS");
        reset_peak();
        double streamed = 0;
        auto turn = client->prompt_stream(
            "go", [&](const std::string& t) { streamed += static_cast<double>(t.size()); }, [](const std::string&) {});
        if (!turn) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), turn.error().c_str());
            return 1;
        }
        report(name.c_str(), streamed / (1 << 20), static_cast<double>(turn->text.size()) / (1 << 20),
               status_mib("VmHWM"), base);
    }

    // Between turns: nobody reads for the flood time; then a turn takes what waited.
    {
        auto client = start({{"session/new", Json::array({{{"do", "answer"}}, flood(1LL << 40, flood_ms)})},
                             {"session/prompt", Json::array({{{"do", "answer"}}})}});
        if (!client) return 1;
        const double base = status_mib("VmRSS");
        reset_peak();
        std::this_thread::sleep_for(std::chrono::milliseconds(flood_ms));
        const double peak_unread = status_mib("VmHWM");
        double streamed = 0;
        auto turn = client->prompt_stream(
            "go", [&](const std::string& t) { streamed += static_cast<double>(t.size()); }, [](const std::string&) {});
        if (!turn) {
            std::fprintf(stderr, "%s: %s\n", between_name.c_str(), turn.error().c_str());
            return 1;
        }
        report(between_name.c_str(), streamed / (1 << 20), static_cast<double>(turn->text.size()) / (1 << 20),
               std::max(peak_unread, status_mib("VmHWM")), base);
    }

    // A one-shot answer of 1 GiB.
    {
        velto::test::use_fake_scenario(
            dir, {{"ask", {{"stdout_repeat", {{"text", piece}, {"count", gib_chunks}}}}}, {"record", "/dev/null"}});
        velto::PidSlot slot;
        const double base = status_mib("VmRSS");
        reset_peak();
        auto answer =
            velto::zeph_ask(velto::test::fake_agent_path(), "go", dir.string(), "", slot, velto::Timing::production());
        if (!answer) {
            std::fprintf(stderr, "one-shot: %s\n", answer.error().c_str());
            return 1;
        }
        report("a one-shot answer of 1 GiB", 1024, static_cast<double>(answer->size()) / (1 << 20), status_mib("VmHWM"),
               base);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long long chunks = argc > 1 ? std::atoll(argv[1]) : 100000;
    const long long flood_ms = (argc > 2 ? std::atoll(argv[2]) : 60) * 1000;
    const std::vector<Run> runs = {
        {"flood", chunks, true, 0}, {"per line", chunks, false, 0}, {"paced", std::min(chunks, 10000LL), false, 100}};

    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;

    velto::Json on = velto::Json::object();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        on["session/prompt#" + std::to_string(i + 1)] =
            velto::Json::array({{{"do", "chunks"},
                                 {"count", runs[i].count},
                                 {"text", "a small piece of the agent's answer "},
                                 {"stamp", true},
                                 {"batch", runs[i].batch},
                                 {"interval_us", runs[i].interval_us}},
                                {{"do", "answer"}}});
    }
    // No record file: the fake should not spend time writing one.
    const auto files = velto::test::use_fake_scenario(dir, {{"on", on}, {"record", "/dev/null"}});

    auto client = velto::AgentClient::start(velto::test::fake_agent_path(), dir.string(), "", nullptr,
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
        const double max_us =
            latency.empty() ? 0 : static_cast<double>(*std::max_element(latency.begin(), latency.end())) / 1000.0;
        const double p50 = percentile(latency, 0.50), p99 = percentile(latency, 0.99);
        std::printf("%-11s %9zu %10.0f %10.1f %10.1f %10.1f %12.2f\n", run.name, latency.size(), rate, p50, p99, max_us,
                    cpu_per_chunk);
        if (static_cast<long long>(latency.size()) != run.count) status = 1;
    }
    client = velto::fail(std::string("done"));  // the throughput agent goes
    if (memory_runs(dir, flood_ms) != 0) status = 1;
    std::filesystem::remove_all(dir);
    return status;
}
