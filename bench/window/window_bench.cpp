// Window benchmark: VELTO beside a bare WebKitGTK window on one Xvfb display. Reports the stripped
// binary sizes, the time from launch to the page's DOMContentLoaded and to the first answered
// backend_status, and after 10 s idle the resident memory of the process and the proportional
// memory (Pss) of its whole process tree, web processes included. VELTO runs twice each round:
// with no kept conversation, and with a kept conversation of kConversationTurns turns, for which
// it also reports the launch to the whole conversation on the page. Medians of several runs.
//
// Usage: window_bench <velto> <timed velto> <bare window> [runs]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/record_file.h"
#include "platform/process.h"
#include "state/conversation.h"
#include "tests/support/read_line.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::platform::Process;
using velto::platform::Stdio;
using velto::test::read_line;

namespace {

// Gives wall clock milliseconds with the microseconds as a fraction, so 1500 us past the epoch
// reads 1.5. measure subtracts its start time from the times the launched window prints, so both
// must count from the Unix epoch.
double epoch_ms() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// Puts pid first and then each child's own subtree, found by recursion, so a parent stands before
// its descendants. measure relies on this order when it kills from the back.
std::vector<pid_t> tree(pid_t pid) {
    std::vector<pid_t> out{pid};
    std::error_code ec;
    // The kernel lists children per thread, so every task folder is read, not just that of the
    // main thread. If the process is already gone, ec takes the error and the result is pid alone.
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        pid_t child;
        while (children >> child)
            for (pid_t p : tree(child)) out.push_back(p);
    }
    return out;
}

// A "Key:   123 kB" line of a /proc file, in MiB.
double proc_mib(const std::string& file, const std::string& key) {
    // The key must open the line and be followed by its colon, so "Pss" does not pick up
    // "Pss_Anon:". atof skips the padding and stops at the unit: "Pss:   2048 kB" gives 2.0. A
    // file that cannot be read or a key that is not there gives 0.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
    return 0;
}

std::uintmax_t stripped_size(const fs::path& binary) {
    // strip writes to a file of its own, so the measured binary stays as it is. The process id in
    // the name keeps two benchmarks running at once apart. When strip fails the size is 0.
    const fs::path out = fs::temp_directory_path() / ("velto-bench-strip-" + std::to_string(::getpid()));
    auto run = velto::platform::run_capture({.program = "strip", .args = {"-o", out.string(), binary.string()}});
    std::error_code ec;
    const auto size = run && run->status == 0 ? fs::file_size(out, ec) : 0;
    fs::remove(out, ec);
    return size;
}

// The labels of kept_rows in main spell out 200, so they must change together with this number.
constexpr int kConversationTurns = 200;

// A kept conversation of `turns` turns, each a question and a reply of a few Markdown paragraphs
// with a step between them, as the app writes it.
void keep_conversation(const fs::path& home, int turns) {
    std::vector<velto::Json> records;
    for (int i = 0; i < turns; ++i) {
        // The turn number goes into the time, the question, the reply and the step id, so no two
        // records are equal and the times rise by one second: turn 3 has the time 1700000003,
        // "item 3" and "c3".
        velto::ConversationRecord r{
            .kind = velto::ConversationRecord::Kind::Turn,
            .at = 1700000000u + static_cast<std::uint64_t>(i),
            .user = "Please look at item " + std::to_string(i) + " of the list and tidy it up.",
            .parts = velto::Json::array({{{"text", "I'll look at **item " + std::to_string(i) + "** first."}},
                                         {{"step",
                                           {{"id", "c" + std::to_string(i)},
                                            {"title", "Edit notes.md"},
                                            {"kind", "edit"},
                                            {"status", "completed"}}}},
                                         {{"text",
                                           "Done. I tidied the item:\n\n- merged the two lines\n- fixed `the date`\n\n"
                                           "Tell me if you want the rest of the list done the same way."}}}),
            .usage = {{"tokens", 1234}}};
        records.push_back(velto::conversation_json(r));
    }
    (void)velto::write_records(home / ".velto" / "conversation.jsonl", records,
                               {velto::kConversationRecords, velto::kConversationBytes});
}

// Times are milliseconds since launch, and -1 stands for a milestone that no line reported. The
// memory figures and the process count are taken once, after the idle pause.
struct Sample {
    double dom_ms = -1;
    double status_ms = -1;
    double shown_ms = -1;
    double whole_ms = -1;
    double rss_mib = 0;
    double pss_mib = 0;
    int processes = 0;
};

// Launches the binary, reads its "<milestone> <epoch ms>" lines until the awaited ones have come,
// lets it idle, takes the memory figures and kills the whole tree. Returns nullopt when the
// process does not start or an awaited milestone is missing.
std::optional<Sample> measure(const fs::path& binary, const std::string& wait_for,
                              const std::vector<std::pair<std::string, std::string>>& env, int turns = 0) {
    Sample s;
    // Taken before the process is started, so the cost of starting it is part of every time.
    const double t0 = epoch_ms();
    std::vector<std::string> args;
    if (turns > 0) args.push_back(std::to_string(turns));
    auto proc =
        Process::start({.program = binary.string(), .args = args, .env = env, .out = Stdio::Pipe, .err = Stdio::Null});
    if (!proc) return std::nullopt;
    auto out = proc->take_stdout();
    // A milestone that this run does not wait for counts as reached from the start: backend_status
    // unless wait_for names it, and the conversation when turns is 0. The bare window is thus done
    // after dom-ready alone.
    bool dom = false, status = wait_for != "backend_status", shown = turns == 0;
    while (!(dom && status && shown)) {
        const std::string line = read_line(out.get(), 60s);
        // An empty line ends the reading, and the check after the kill then turns the run into a
        // failure if something is still awaited.
        if (line.empty()) break;
        std::istringstream words(line);
        std::string what;
        double when = 0;
        words >> what >> when;
        if (what == "dom-ready") dom = true, s.dom_ms = when - t0;
        if (what == "backend_status") status = true, s.status_ms = when - t0;
        // Only recorded. The loop goes on until conversation-whole, which is the line that sets
        // shown.
        if (what == "conversation-shown") s.shown_ms = when - t0;
        if (what == "conversation-whole") shown = true, s.whole_ms = when - t0;
    }
    std::this_thread::sleep_for(10s);
    // The tree is listed after the pause, so helper processes started in the meantime are counted
    // too.
    const auto pids = tree(proc->pid());
    s.processes = static_cast<int>(pids.size());
    s.rss_mib = proc_mib("/proc/" + std::to_string(proc->pid()) + "/status", "VmRSS");
    // Pss splits each shared page among the processes that map it, so the sum over the tree does
    // not count shared libraries several times, as a sum of resident sizes would.
    for (pid_t p : pids) s.pss_mib += proc_mib("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss");
    // Goes from the back, so descendants are killed before their parents.
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) ::kill(*it, SIGKILL);
    (void)proc->wait();
    if (!(dom && status && shown)) return std::nullopt;
    return s;
}

// Takes the upper of the two middle values for an even count: 1, 2, 3, 4 gives v[2] = 3. No values
// give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <velto> <timed velto> <bare window> [runs]\n", argv[0]);
        return 2;
    }
    // The first binary is only measured for its size; the launches use the timed one. The bare
    // window serves for both.
    const fs::path velto = argv[1], timed = argv[2], bare = argv[3];
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;

    // With -displayfd 1, Xvfb picks a free display itself and prints its number on stdout, so the
    // benchmark does not collide with a display in use. The number comes without the colon, which
    // env adds below.
    auto xvfb = Process::start({.program = "Xvfb",
                                .args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                .out = Stdio::Pipe});
    if (!xvfb) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    auto xout = xvfb->take_stdout();
    const std::string display = read_line(xout.get(), 20s);
    // A session bus of its own for the measured windows. --nofork keeps the daemon a direct child,
    // so the kill at the end reaches it, and its address comes as a line on stdout.
    auto bus = Process::start(
        {.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address=1"}, .out = Stdio::Pipe});
    if (display.empty() || !bus) return std::fprintf(stderr, "no display or session bus\n"), 1;
    auto bout = bus->take_stdout();
    const std::string address = read_line(bout.get(), 20s);
    if (address.empty()) return std::fprintf(stderr, "no session bus address\n"), 1;

    // A temporary home keeps the conversation file out of the user's own home. All runs share it,
    // and it is removed at the end.
    char home_tmpl[] = "/tmp/velto-bench-home-XXXXXX";
    const fs::path home = ::mkdtemp(home_tmpl);
    const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", ":" + display},
                                                                  {"DBUS_SESSION_BUS_ADDRESS", address},
                                                                  {"HOME", home.string()},
                                                                  {"NO_AT_BRIDGE", "1"}};

    std::map<std::string, std::vector<Sample>> samples;
    for (int i = 0; i < runs; ++i) {
        // Alternate the two so neither always runs on a warmer cache.
        for (auto [name, binary, wait, turns] :
             {std::tuple{"bare", bare, "dom-ready", 0}, std::tuple{"velto", timed, "backend_status", 0},
              std::tuple{"kept", timed, "backend_status", kConversationTurns}}) {
            std::error_code ec;
            // Done before every launch, since the home is shared: the file of the last "kept" run
            // would otherwise still be there for the "velto" run of the next round.
            fs::remove(home / ".velto" / "conversation.jsonl", ec);
            if (turns > 0) keep_conversation(home, turns);
            auto s = measure(binary, wait, env, turns);
            // One failed run ends the whole benchmark with 1, so each median rests on exactly
            // `runs` samples.
            if (!s) return std::fprintf(stderr, "%s did not report its milestones\n", name), 1;
            samples[name].push_back(*s);
        }
    }
    // Takes one field out of every sample of a name and returns its median. Each field has its own
    // median, so the figures of one column may come from different runs.
    auto column = [&](const std::string& name, auto field) {
        std::vector<double> v;
        for (auto& s : samples[name]) v.push_back(field(s));
        return median(v);
    };
    const double velto_size = static_cast<double>(stripped_size(velto)) / 1024.0;
    const double bare_size = static_cast<double>(stripped_size(bare)) / 1024.0;
    struct Row {
        const char* label;
        double bare, velto;
        const char* unit;
    };
    // The 0 for the bare window in the backend_status row means that it has no such milestone; the
    // printing loop then shows "-" as the ratio.
    const Row rows[] = {
        {"stripped binary (goal: VELTO < 8 MiB)", bare_size, velto_size, "KiB"},
        {"launch to DOMContentLoaded", column("bare", [](auto& s) { return s.dom_ms; }),
         column("velto", [](auto& s) { return s.dom_ms; }), "ms"},
        {"launch to backend_status answered", 0, column("velto", [](auto& s) { return s.status_ms; }), "ms"},
        {"resident memory, app process (10 s idle)", column("bare", [](auto& s) { return s.rss_mib; }),
         column("velto", [](auto& s) { return s.rss_mib; }), "MiB"},
        {"Pss of the process tree (10 s idle)", column("bare", [](auto& s) { return s.pss_mib; }),
         column("velto", [](auto& s) { return s.pss_mib; }), "MiB"},
        {"processes in the tree", column("bare", [](auto& s) { return double(s.processes); }),
         column("velto", [](auto& s) { return double(s.processes); }), ""},
    };
    // The kept conversation: against VELTO's own start without one (goal: under 150 ms on top).
    const double start_ms = column("velto", [](auto& s) { return s.status_ms; });
    const double shown_ms = column("kept", [](auto& s) { return s.shown_ms; });
    // Here the `bare` member holds VELTO without a conversation and `velto` holds the run with
    // one. The first row has the same value on both sides, so it shows +0.0 on top and serves as
    // the base line.
    const Row kept_rows[] = {
        {"launch to backend_status, no conversation", start_ms, start_ms, "ms"},
        {"launch to backend_status, 200 kept turns", start_ms, column("kept", [](auto& s) { return s.status_ms; }),
         "ms"},
        {"launch to the newest kept turn shown", start_ms, shown_ms, "ms"},
        {"launch to all 200 kept turns on the page", start_ms, column("kept", [](auto& s) { return s.whole_ms; }),
         "ms"},
        {"Pss of the tree with 200 kept turns", column("velto", [](auto& s) { return s.pss_mib; }),
         column("kept", [](auto& s) { return s.pss_mib; }), "MiB"},
    };
    const std::string heading = "median of " + std::to_string(runs) + " runs";
    std::printf("%-42s %13s %13s %10s\n", heading.c_str(), "bare window", "VELTO", "VELTO/bare");
    for (const Row& r : rows) {
        char ratio[32] = "-";
        // The change is given against the bare window: 200 and 230 print as "+15 %". A bare value
        // of 0 cannot be divided by, and the size row, known by its unit KiB, is held against a
        // fixed goal instead.
        if (r.bare > 0 && std::string(r.unit) != "KiB")
            std::snprintf(ratio, sizeof ratio, "%+.0f %%", (r.velto / r.bare - 1) * 100);
        std::printf("%-42s %9.1f %-3s %8.1f %-3s %9s\n", r.label, r.bare, r.unit, r.velto, r.unit, ratio);
    }
    std::printf("\n%-42s %13s %13s %10s\n", "kept conversation", "VELTO, none", "VELTO, kept", "on top");
    for (const Row& r : kept_rows)
        std::printf("%-42s %9.1f %-3s %8.1f %-3s %+7.1f %-3s\n", r.label, r.bare, r.unit, r.velto, r.unit,
                    r.velto - r.bare, r.unit);
    (void)bus->kill();
    (void)xvfb->kill();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
