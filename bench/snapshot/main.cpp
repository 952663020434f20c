// Snapshot cost on a generated workspace: --files N small files (10,000 by default) and one
// --large-mb M file (200 by default, untracked). Measures the first snapshot, a snapshot after a
// 1-byte change to one small file, and preview + reset + undo of another 1-byte change, with how
// much the repository's ".git" grows at each step; beside them, git's own `add -A` + `write-tree`
// with a kept index of its own after the same 1-byte change, as the reference. Goals: the second
// snapshot at most git's own time (and under 50 ms at 10,000 files, under 250 ms at 100,000),
// preview + reset + undo under 1 s.
// With --tasks N (the soak): N tasks in a row, each writing a 256 KiB file of new bytes and taking
// a snapshot; reports the growth of ".git" (goal: under 25 MB) and this process's memory, open
// files and threads after the 10th and the last task (goal: flat).
// Prints the figures and the machine's load; exits 1 when a goal is missed. Run from a Release
// build: `make bench`.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/files.h"
#include "core/app_handle.h"
#include "core/shared_state.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "snapshots/reset.h"
#include "snapshots/snapshot.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int files = 10'000;
    std::size_t large_mb = 200;
    int tasks = 0;  // the soak when above 0
};

Options options_of(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--files" && has_value) o.files = std::atoi(argv[++i]);
        else if (arg == "--large-mb" && has_value) o.large_mb = static_cast<std::size_t>(std::atol(argv[++i]));
        else if (arg == "--tasks" && has_value) o.tasks = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_snapshot [--files N] [--large-mb M] [--tasks N]\n");
            std::exit(2);
        }
    }
    return o;
}

class QuietApp final : public velto::AppHandle {
public:
    void emit_event(velto::EventName, const velto::Json&) override {}
    void focus_main_window() override {}
    void notify(const std::string&, const std::string&) override {}
    void agent_switched(const std::string&) override {}
    std::optional<fs::path> resource_dir() override { return std::nullopt; }
    bool run_async(std::function<void(const velto::CancelToken& stop)> task) override {
        task(stop_);
        return true;
    }
    void restart() override {}
    std::optional<fs::path> choose_folder() override { return std::nullopt; }
    const velto::CancelToken& quitting() const override { return stop_; }
    velto::Activity& activity() override { return activity_; }
    const velto::Timing& timing() const override { return timing_; }
    velto::platform::Desktop& desktop() override { return desktop_; }

private:
    velto::CancelToken stop_;
    velto::Activity activity_;
    velto::platform::SystemDesktop desktop_;
    velto::Timing timing_ = velto::Timing::production();
};

void git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string()});
    auto run = velto::platform::run_capture({.program = "git", .args = args});
    if (!run || run->status != 0) {
        std::fprintf(stderr, "git %s failed: %s\n", args[2].c_str(), run ? run->err.c_str() : run.error().c_str());
        std::exit(2);
    }
}

// git may tidy its folder in the background meanwhile: what vanishes during the count is skipped.
std::uintmax_t size_of(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            const auto size = it->file_size(size_ec);
            if (!size_ec) total += size;
        }
    }
    return total;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// A change of size, which may be a fall.
double mib_change(std::uintmax_t before, std::uintmax_t after) {
    return (static_cast<double>(after) - static_cast<double>(before)) / (1 << 20);
}

void flip_byte(const fs::path& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    f.read(&c, 1);
    f.seekp(0);
    c = static_cast<char>(c ^ 1);
    f.write(&c, 1);
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// This process as the soak watches it: resident memory, open files and threads.
struct Footprint {
    long rss_kib = 0;
    long open_files = 0;
    long threads = 0;
};

Footprint footprint() {
    Footprint f;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) f.rss_kib = std::atol(line.c_str() + 6);
        if (line.starts_with("Threads:")) f.threads = std::atol(line.c_str() + 8);
    }
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++f.open_files;
    return f;
}

// git's own way with a kept index: `add -A` + `write-tree` into an index and object store of the
// benchmark's own (the user's store reads through), so the repository's growth stays ours alone.
struct GitReference {
    fs::path index;
    fs::path objects;
    fs::path user_objects;

    double run(const fs::path& ws) const {
        const auto start = Clock::now();
        for (std::vector<std::string> args : {std::vector<std::string>{"add", "-A"}, {"write-tree"}}) {
            args.insert(args.begin(), {"-C", ws.string()});
            auto ran =
                velto::platform::run_capture({.program = "git",
                                              .args = args,
                                              .env = {{"GIT_INDEX_FILE", index.string()},
                                                      {"GIT_OBJECT_DIRECTORY", objects.string()},
                                                      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", user_objects.string()}}});
            if (!ran || ran->status != 0) {
                std::fprintf(stderr, "git %s failed\n", args[2].c_str());
                std::exit(2);
            }
        }
        return millis(Clock::now() - start);
    }
};

void write_random(const fs::path& file, std::size_t bytes, std::mt19937_64& random) {
    std::string chunk(std::min<std::size_t>(bytes, 1 << 20), '\0');
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::size_t written = 0; written < bytes; written += chunk.size()) {
        for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
            const std::uint64_t v = random();
            std::memcpy(chunk.data() + j, &v, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), bytes - written)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = options_of(argc, argv);
    char home_template[] = "/tmp/velto-bench-snapshot-XXXXXX";
    const char* made = ::mkdtemp(home_template);
    if (!made) return 2;
    const fs::path root = made;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.test", 1);
    fs::create_directories(root / ".velto");
    const fs::path ws = root / "workspace";
    fs::create_directories(ws);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("load average before: %.2f on %ld cores\n", load_average(), ::sysconf(_SC_NPROCESSORS_ONLN));
    const velto::Timing timing = velto::Timing::production();
    bool missed = false;

    auto step = [&](const char* what, auto fn) {
        const auto before = size_of(ws / ".git");
        const auto start = Clock::now();
        const bool ok = fn();
        const double ms = millis(Clock::now() - start);
        const auto after = size_of(ws / ".git");
        std::printf("%-60s %9.1f ms   .git grew %+8.2f MiB%s\n", what, ms, mib_change(before, after),
                    ok ? "" : "   FAILED");
        return std::pair{ms, ok};
    };
    // The app's shared state: its change notifications serve the snapshots, the preview, reset and undo.
    velto::Config config;
    config.workspace = ws.string();
    velto::SharedState state(config);
    auto snapshot = [&] {
        return static_cast<bool>(velto::snapshot_workspace(ws.string(), timing, nullptr, &state.workspace_watch));
    };

    if (options.tasks > 0) {
        // The soak: a quiet day of tasks, each leaving a 256 KiB file of new bytes.
        git(ws, {"init", "-q", "-b", "main"});
        std::ofstream(ws / "readme.txt") << "the soak\n";
        git(ws, {"add", "-A"});
        git(ws, {"commit", "-q", "-m", "start"});
        std::mt19937_64 random(42);
        const auto start_size = size_of(ws / ".git");
        Footprint tenth;
        double slowest = 0;
        for (int i = 1; i <= options.tasks; ++i) {
            write_random(ws / "task-output.bin", 256 * 1024, random);
            const auto start = Clock::now();
            if (!snapshot()) {
                std::printf("snapshot %d FAILED\n", i);
                missed = true;
            }
            slowest = std::max(slowest, millis(Clock::now() - start));
            if (i == 10) tenth = footprint();
        }
        const Footprint last = footprint();
        const double grown = mib_change(start_size, size_of(ws / ".git"));
        std::printf("%d tasks: .git grew %.2f MiB (goal < 25), slowest snapshot %.1f ms\n", options.tasks, grown,
                    slowest);
        std::printf("after task 10:   memory %6ld KiB, open files %3ld, threads %2ld\n", tenth.rss_kib,
                    tenth.open_files, tenth.threads);
        std::printf("after task %-4d: memory %6ld KiB, open files %3ld, threads %2ld\n", options.tasks, last.rss_kib,
                    last.open_files, last.threads);
        std::printf("notifications: %s\n", state.workspace_watch.root().empty() ? "off" : "on");
        missed |= grown >= 25 || last.open_files > tenth.open_files || last.threads > tenth.threads ||
                  last.rss_kib > tenth.rss_kib + 8 * 1024;
    } else {
        for (int i = 0; i < options.files; ++i) {
            char dir_name[32], file_name[32];
            std::snprintf(dir_name, sizeof dir_name, "d%d/e%d", i % 100, i % 7);
            std::snprintf(file_name, sizeof file_name, "file%d.txt", i);
            const fs::path dir = ws / dir_name;
            fs::create_directories(dir);
            std::ofstream(dir / file_name) << "small file " << i << "\n";
        }
        std::mt19937_64 random(42);
        if (options.large_mb > 0) write_random(ws / "data.bin", options.large_mb << 20, random);
        git(ws, {"init", "-q", "-b", "main"});
        git(ws, {"add", "-A", "--", ".", ":!data.bin"});
        git(ws, {"commit", "-q", "-m", "the small files"});
        const GitReference reference{root / "reference-index", root / "reference-objects", ws / ".git" / "objects"};
        fs::create_directories(reference.objects);
        (void)reference.run(ws);  // git's index is kept from here on

        char what[96];
        std::snprintf(what, sizeof what, "first snapshot (%d files + %zu MB untracked)", options.files,
                      options.large_mb);
        auto [first, first_ok] = step(what, snapshot);
        (void)first;
        flip_byte(ws / "d1/e1/file1.txt");
        auto [second, second_ok] = step("snapshot after a 1-byte change", snapshot);
        flip_byte(ws / "d3/e3/file3.txt");
        const double git_ms = reference.run(ws);
        std::printf("%-60s %9.1f ms\n", "git add -A + write-tree after a 1-byte change (kept index)", git_ms);
        const double goal = options.files >= 100'000 ? 250 : options.files <= 10'000 ? 50 : 1000;
        std::printf("%-60s %9.1f ms (goal < %.0f ms and at most git's own)\n", "second snapshot", second, goal);
        missed |= !first_ok || !second_ok || second >= goal || second > git_ms;

        flip_byte(ws / "d2/e2/file2.txt");
        QuietApp app;
        auto [p, p_ok] = step("preview", [&] {
            auto p = velto::reset_preview(state, timing);
            return p && p->total == 2;
        });
        auto [r, r_ok] = step("reset", [&] { return velto::force_reset(app, state).status.ok(); });
        auto [u, u_ok] = step("undo", [&] { return velto::undo_reset(app, state).ok(); });
        std::printf("%-60s %9.1f ms (goal < 1000 ms)\n", "preview + reset + undo", p + r + u);
        missed |= !(p_ok && r_ok && u_ok) || p + r + u >= 1000;
    }
    std::printf("load average after: %.2f\n", load_average());
    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("%s\n", missed ? "GOAL MISSED" : "goals met");
    return missed ? 1 : 0;
}
