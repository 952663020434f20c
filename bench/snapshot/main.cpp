// Snapshot cost on a workspace of 10,000 small files and one 200 MB file: the first snapshot, a
// snapshot after a 1-byte change to one small file (goal: under 1 s), then preview + reset +
// undo of another 1-byte change (goal: under 2 s), and how much the repository's ".git" grows at
// each step (goal: by what changed, not by the large file again). Prints the figures and the
// machine's load; exits 1 when a goal is missed. Run from a Release build: `make bench`.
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

constexpr int kSmallFiles = 10'000;
// 200u << 20 is 209,715,200 bytes, exactly 200 of the 1 MiB chunks written in main, so the file
// ends at this size with no partial chunk.
constexpr std::size_t kLargeBytes = 200u << 20;

// The app that reset and undo are given: events, notices and window calls go nowhere, and there is
// no resource folder or folder chooser to answer with.
class QuietApp final : public velto::AppHandle {
public:
    void emit_event(velto::EventName, const velto::Json&) override {}
    void focus_main_window() override {}
    void notify(const std::string&, const std::string&) override {}
    void agent_switched(const std::string&) override {}
    std::optional<fs::path> resource_dir() override { return std::nullopt; }
    // Runs the task on the caller's thread and returns once it is done, so work handed over here
    // during a timed step is counted in that step's time.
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
    // One token serves both the tasks and quitting(); nothing in this class cancels it.
    velto::CancelToken stop_;
    velto::Activity activity_;
    velto::platform::SystemDesktop desktop_;
    velto::Timing timing_ = velto::Timing::production();
};

// Runs git in `dir` and ends the program with status 2 if it cannot be started or fails, which
// keeps a broken setup apart from a missed goal (status 1).
void git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir.string()});
    auto run = velto::platform::run_capture({.program = "git", .args = args});
    if (!run || run->status != 0) {
        // After "-C" and the folder were put in front, args[2] is the subcommand, such as
        // "commit".
        std::fprintf(stderr, "git %s failed: %s\n", args[2].c_str(), run ? run->err.c_str() : run.error().c_str());
        std::exit(2);
    }
}

// git may tidy its folder in the background meanwhile: what vanishes during the count is skipped.
std::uintmax_t size_of(const fs::path& dir) {
    // Adds up file lengths, not the disk blocks they occupy.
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
double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Changes the content but not the length: the first byte of "small file 1" goes from 's' (0x73) to
// 'r' (0x72). A second call on the same file would put the old byte back.
void flip_byte(const fs::path& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    f.read(&c, 1);
    // The read moved the position to 1. Going back to 0 makes the write replace the byte just
    // read, and a stream needs a seek between reading and writing.
    f.seekp(0);
    c = static_cast<char>(c ^ 1);
    f.write(&c, 1);
}

double load_average() {
    double load[1] = {0};
    // getloadavg returns how many samples it filled in, so anything but 1 means there is no
    // figure, shown as -1.
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main() {
    // mkdtemp writes the chosen name over the Xs, so this has to be a writable array and not a
    // string literal.
    char home_template[] = "/tmp/velto-bench-snapshot-XXXXXX";
    const char* made = ::mkdtemp(home_template);
    if (!made) return 2;
    // The environment is set before the first git command. With the user's and the system's git
    // configuration switched off, the commit takes its author and committer from these variables.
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

    // Line buffering shows each figure as soon as its step ends, even when the output goes to a
    // pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("load average before: %.2f on %ld cores\n", load_average(), ::sysconf(_SC_NPROCESSORS_ONLN));
    for (int i = 0; i < kSmallFiles; ++i) {
        char dir_name[32], file_name[32];
        // 100 and 7 share no factor, so the files spread over 700 folders of 14 or 15 each. File
        // 107 lands in d7/e2; the d1/e1/file1.txt and d2/e2/file2.txt changed later depend on this
        // layout.
        std::snprintf(dir_name, sizeof dir_name, "d%d/e%d", i % 100, i % 7);
        std::snprintf(file_name, sizeof file_name, "file%d.txt", i);
        const fs::path dir = ws / dir_name;
        fs::create_directories(dir);
        std::ofstream(dir / file_name) << "small file " << i << "\n";
    }
    {
        // The fixed seed gives the same bytes in every run. Random data hardly compresses, so
        // storing the large file a second time would show up as about 200 MiB of growth.
        std::mt19937_64 random(42);
        std::string chunk(1 << 20, '\0');
        std::ofstream big(ws / "data.bin", std::ios::binary);
        for (std::size_t written = 0; written < kLargeBytes; written += chunk.size()) {
            for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
                const std::uint64_t v = random();
                std::memcpy(chunk.data() + j, &v, 8);
            }
            big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    git(ws, {"init", "-q", "-b", "main"});
    // The exclusion leaves data.bin out of the commit, so the first snapshot meets it as an
    // untracked file.
    git(ws, {"add", "-A", "--", ".", ":!data.bin"});
    git(ws, {"commit", "-q", "-m", "the small files"});
    const velto::Timing timing = velto::Timing::production();

    // Both walks over .git happen outside the timed span, so counting its size does not add to the
    // milliseconds. Returns the time and whether `fn` succeeded.
    auto step = [&](const char* what, auto fn) {
        const auto before = size_of(ws / ".git");
        const auto start = Clock::now();
        const bool ok = fn();
        const double ms = millis(Clock::now() - start);
        const auto after = size_of(ws / ".git");
        std::printf("%-52s %9.1f ms   .git grew %8.2f MiB%s\n", what, ms, mib(after - before), ok ? "" : "   FAILED");
        return std::pair{ms, ok};
    };

    bool missed = false;
    // The first snapshot has no time limit; only its success counts towards the result.
    auto [first, first_ok] = step("first snapshot (10,000 files + 200 MB untracked)",
                                  [&] { return static_cast<bool>(velto::snapshot_workspace(ws.string(), timing)); });
    (void)first;
    flip_byte(ws / "d1/e1/file1.txt");
    auto [second, second_ok] = step("snapshot after a 1-byte change (goal < 1000 ms)",
                                    [&] { return static_cast<bool>(velto::snapshot_workspace(ws.string(), timing)); });
    missed |= !first_ok || !second_ok || second >= 1000;

    // Changed after the second snapshot, so this is the one file that differs from it when the
    // preview runs, and the preview passes only with a total of exactly 1.
    flip_byte(ws / "d2/e2/file2.txt");
    QuietApp app;
    velto::Config config;
    config.workspace = ws.string();
    velto::SharedState state(config);
    double total = 0;
    bool all_ok = true;
    auto [p, p_ok] = step("preview", [&] {
        auto p = velto::reset_preview(state, timing);
        return p && p->total == 1;
    });
    // Order matters: undo needs the reset before it, and both work on the same `state`.
    auto [r, r_ok] = step("reset", [&] { return velto::force_reset(app, state).status.ok(); });
    auto [u, u_ok] = step("undo", [&] { return velto::undo_reset(app, state).ok(); });
    total = p + r + u;
    all_ok = p_ok && r_ok && u_ok;
    std::printf("%-52s %9.1f ms\n", "preview + reset + undo (goal < 2000 ms)", total);
    // A failed step misses the goal however quick it was, and so does a total of exactly 2000 ms.
    missed |= !all_ok || total >= 2000;
    std::printf("load average after: %.2f\n", load_average());

    // With an error code, a cleanup that fails neither throws nor changes the exit status.
    std::error_code ec;
    fs::remove_all(root, ec);
    std::printf("%s\n", missed ? "GOAL MISSED" : "goals met");
    return missed ? 1 : 0;
}
