// Installs interrupted at every step, on a full disk, with the previous build gone or cut short,
// with odd files in the install folder, or left by a close during the restart pause: the next
// start finds the app and zeph of one release, and both start. The builds are small scripts that
// say which release they are, and the build on trial confirms its start the way the app does.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "common/json.h"
#include "common/unique_fd.h"
#include "platform/process.h"
#include "tests/support/as_nobody.h"
#include "tests/support/temp_dir.h"
#include "update/install.h"
#include "update/install_steps.h"
#include "update/interrupted_update.h"
#include "update/release_install.h"
#include "update/start_check.h"
#include "update/update_journal.h"

using namespace velto;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kOld = "1.4.5";
const std::string kNew = "1.4.6";

std::string app_build(const std::string& version, std::size_t padding = 0) {
    std::string text =
        "#!/bin/sh\n"
        "case \"$0\" in */.velto.update/velto) : > \"${0%/*}/started\"; exit 0 ;; esac\n"
        "echo velto " +
        version + "\n";
    if (padding) text += "# " + std::string(padding, 'x') + "\n";
    return text;
}
std::string zeph_build(const std::string& version) { return "#!/bin/sh\necho zeph " + version + "\n"; }
const std::string kCrashingApp = "#!/bin/sh\nexit 1\n";

const std::string kInterrupted = "update failed: the update was interrupted \u2014 kept v1.4.5";
const UpdateNote kInterruptedNote{.line = kInterrupted, .severity = "err"};
const UpdateNote kFinishedNote{.line = "finished an update that was interrupted", .severity = "ok"};

// What a release changes about zeph.
enum class ZephShape { Replaced, Added, Kept };

// A machine with 1.4.5 installed in a folder of its own.
struct Machine {
    test::TempDir dir;
    ZephShape shape;

    explicit Machine(ZephShape s = ZephShape::Replaced, const std::string& old_app = app_build(kOld)) : shape(s) {
        put(app(), old_app);
        if (shape != ZephShape::Added) put(zeph(), zeph_build(kOld));
    }
    static void put(const fs::path& path, const std::string& text) {
        test::write_text(path, text);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    fs::path app() const { return dir / "velto"; }
    fs::path zeph() const { return dir / "zeph"; }
    // Production runs no hook after a step; a test sets one to end the process there.
    std::function<void(InstallStep)> after_step;
    UpdateFiles files() const {
        UpdateFiles f = UpdateFiles::around(app());
        f.after_step = after_step;
        return f;
    }

    Status stage(const std::string& new_app = app_build(kNew)) {
        std::optional<std::string> new_zeph;
        if (shape != ZephShape::Kept) new_zeph = zeph_build(kNew);
        return install_release(files(), new_app, new_zeph, kNew, kOld);
    }
    Result<TrialOutcome> trial() { return run_version_on_trial(files(), {}, {.start_limit = 30s, .poll = 5ms}); }
    InstallRepair start_afresh(const std::string& running = kOld) { return finish_or_undo_install(files(), running); }

    // What a program says when started; "missing" when there is none.
    static std::string says(const fs::path& program) {
        if (!fs::exists(fs::symlink_status(program))) return "missing";
        auto run = platform::run_capture({.program = program.string()});
        if (!run) return "does not start: " + run.error();
        if (run->status != 0) return "ends with " + std::to_string(run->status);
        std::string out = run->out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // The installed pair as it starts: "velto 1.4.6 + zeph 1.4.6".
    std::string installed() const { return says(app()) + " + " + says(zeph()); }
    std::string kept() const { return says(dir / "velto.previous") + " + " + says(dir / "zeph.previous"); }

    // The copies an update keeps: zeph's only when the release replaces it.
    std::string old_kept() const {
        return "velto 1.4.5 + " + std::string(shape == ZephShape::Replaced ? "zeph 1.4.5" : "missing");
    }
    std::string old_release() const {
        return "velto 1.4.5 + " + std::string(shape == ZephShape::Added ? "missing" : "zeph 1.4.5");
    }
    std::string new_release() const {
        return "velto 1.4.6 + " + std::string(shape == ZephShape::Kept ? "zeph 1.4.5" : "zeph 1.4.6");
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Nothing of an install is left but the installed pair, its previous copies and notes.
    void expect_no_install_in_progress() const {
        for (const auto& name : names())
            EXPECT_TRUE(name == "velto" || name == "zeph" || name == "velto.previous" || name == "zeph.previous" ||
                        name == "velto.update-note" || name == "velto.update-failed")
                << name << " is left in the install folder";
    }
    std::optional<UpdateNote> note() const { return take_update_note(files()); }
};

using AfterStep = std::function<void(InstallStep)>;

// Runs `work` in a child process, handing it the hook that ends the child at `stop` as a crash
// would; its exit status, or 128 + the signal that ended it.
int in_a_child(const std::function<void(const AfterStep&)>& work, std::optional<InstallStep> stop = std::nullopt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        AfterStep hook;
        if (stop)
            hook = [s = *stop](InstallStep step) {
                if (step == s) ::_exit(0);
            };
        work(hook);
        ::_exit(99);
    }
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
}

// The same for an install on `m`.
int in_a_child(Machine& m, const std::function<void()>& work, std::optional<InstallStep> stop = std::nullopt) {
    return in_a_child(
        [&](const AfterStep& hook) {
            m.after_step = hook;
            work();
        },
        stop);
}

// The whole update as the app runs it: stage, then the restart's trial of the new build.
void update_and_restart(Machine& m) {
    if (!m.stage()) ::_exit(2);
    (void)m.trial();
}

}  // namespace

TEST(InterruptedInstall, stopped_after_any_step_the_next_start_finds_one_release_that_starts) {
    const std::pair<ZephShape, const char*> shapes[] = {
        {ZephShape::Replaced, "a release with a new zeph"},
        {ZephShape::Added, "a release that brings the first zeph"},
        {ZephShape::Kept, "a release that keeps the installed zeph"},
    };
    for (const auto& [shape, shape_name] : shapes) {
        for (int k = 1; k <= kInstallSteps; ++k) {
            const auto step = static_cast<InstallStep>(k);
            SCOPED_TRACE(std::string(shape_name) + ", stopped after step " + std::to_string(k));
            Machine m(shape);
            ASSERT_EQ(in_a_child(
                          m, [&] { update_and_restart(m); }, step),
                      0);
            const bool started = step >= InstallStep::TrialConfirmed;
            // Until the new build takes the installed name, a launch meanwhile starts the old one.
            if (step < InstallStep::ZephInPlace) {
                EXPECT_EQ(m.installed(), m.old_release());
            }

            const InstallRepair repair = m.start_afresh();
            EXPECT_EQ(m.installed(), started ? m.new_release() : m.old_release());
            EXPECT_EQ(m.start_afresh().note, std::nullopt) << "a second start finds nothing more to do";
            m.expect_no_install_in_progress();
            // The copies kept are the build that ran before, whole.
            EXPECT_EQ(m.kept(), m.old_kept());

            if (step == InstallStep::PreviousKept || step == InstallStep::JournalRemoved) {
                // Nothing was under way, or everything was done.
                EXPECT_EQ(repair.note, std::nullopt);
                EXPECT_FALSE(repair.start_installed);
            } else if (started) {
                EXPECT_EQ(repair.note, kFinishedNote);
                // The old build started and finished the install: the new one takes over.
                EXPECT_TRUE(repair.start_installed);
            } else {
                EXPECT_EQ(repair.note, kInterruptedNote);
                EXPECT_FALSE(repair.start_installed);
            }
            // The window shows the note once.
            EXPECT_EQ(m.note(), repair.note);
            EXPECT_EQ(m.note(), std::nullopt);
        }
    }
}

TEST(InterruptedInstall, killed_by_a_file_size_limit_while_writing_the_next_start_undoes_what_was_begun) {
    struct Case {
        const char* name;
        std::size_t old_padding, new_padding;
        // What the next start says: an install was under way only once its journal was written.
        std::optional<UpdateNote> note;
    };
    const Case cases[] = {
        {"while copying the installed build", 64 << 10, 0, std::nullopt},
        {"while writing the new build", 0, 64 << 10, kInterruptedNote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(ZephShape::Replaced, app_build(kOld, c.old_padding));
        const int ended = in_a_child(m, [&] {
            const rlimit no_core{0, 0};
            const rlimit small{16 << 10, 16 << 10};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::setrlimit(RLIMIT_FSIZE, &small);
            (void)m.stage(app_build(kNew, c.new_padding));
        });
        EXPECT_EQ(ended, 128 + SIGXFSZ);
        EXPECT_EQ(m.installed(), m.old_release());

        EXPECT_EQ(m.start_afresh().note, c.note);
        EXPECT_EQ(m.installed(), m.old_release());
        m.expect_no_install_in_progress();
        // The next offer installs as if nothing had happened.
        ASSERT_TRUE(m.stage());
        ASSERT_EQ(*m.trial(), TrialOutcome::Started);
        EXPECT_EQ(m.installed(), m.new_release());
    }
}

namespace {

// A file system of `bytes` mounted over a fresh folder; only root may mount one.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }

private:
    test::TempDir dir_;
    bool mounted_ = false;
};

}  // namespace

TEST(InterruptedInstall, a_full_disk_fails_the_install_with_its_reason_and_leaves_only_the_installed_build) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small disk is mounted as root only; CI runs this as root";
    struct Case {
        const char* name;
        // The installed app's size and the new one's.
        std::size_t old_padding, new_padding;
        std::string error;
        std::vector<std::string> left;
    };
    const std::string full = "No space left on device (os error 28)";
    const Case cases[] = {
        {"no room for the new build",
         0,
         400 << 10,
         "cannot write the new build: ",
         {"velto", "velto.previous", "zeph", "zeph.previous"}},
        {"no room for a copy of the installed build",
         200 << 10,
         0,
         "cannot keep the running build as the previous one: ",
         {"velto", "zeph"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk(256 << 10);
        ASSERT_TRUE(disk.mounted()) << "mount: " << std::strerror(errno);
        const fs::path app = disk.path() / "velto";
        Machine::put(app, app_build(kOld, c.old_padding));
        Machine::put(disk.path() / "zeph", zeph_build(kOld));
        const UpdateFiles files = UpdateFiles::around(app);

        const Status staged = install_release(files, app_build(kNew, c.new_padding), zeph_build(kNew), kNew, kOld);
        ASSERT_FALSE(staged);
        EXPECT_TRUE(staged.error().starts_with(c.error)) << staged.error();
        EXPECT_TRUE(staged.error().ends_with(full)) << staged.error();
        EXPECT_EQ(Machine::says(app), "velto 1.4.5");
        EXPECT_EQ(Machine::says(disk.path() / "zeph"), "zeph 1.4.5");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(disk.path())) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        // Nothing was interrupted: a start has nothing to say.
        EXPECT_EQ(finish_or_undo_install(files, kOld).note, std::nullopt);
        EXPECT_EQ(run_version_on_trial(files, {}, {.start_limit = 30s, .poll = 5ms}).value(),
                  TrialOutcome::NothingOnTrial);
    }
}

TEST(InterruptedInstall,
     after_a_close_during_the_restart_pause_the_installed_build_starts_and_the_next_update_runs_on_trial) {
    Machine m;
    ASSERT_TRUE(m.stage());
    // The window closed before the restart: the process ended with the new build staged.
    EXPECT_EQ(m.installed(), m.old_release());
    const InstallRepair repair = m.start_afresh();
    EXPECT_EQ(repair.note, kInterruptedNote);
    EXPECT_FALSE(repair.start_installed);
    EXPECT_EQ(m.installed(), m.old_release());
    m.expect_no_install_in_progress();
    // A restart now has nothing on trial; the next check stages again and the trial ends it.
    EXPECT_EQ(*m.trial(), TrialOutcome::NothingOnTrial);
    ASSERT_TRUE(m.stage());
    EXPECT_EQ(*m.trial(), TrialOutcome::Started);
    EXPECT_EQ(m.installed(), m.new_release());
    EXPECT_EQ(m.kept(), m.old_release());
    EXPECT_EQ(m.names(),
              (std::vector<std::string>{"velto", "velto.previous", "velto.update-note", "zeph", "zeph.previous"}));
}

TEST(InterruptedInstall, a_new_build_that_does_not_start_is_thrown_away_and_the_installed_one_was_never_touched) {
    for (ZephShape shape : {ZephShape::Replaced, ZephShape::Added, ZephShape::Kept}) {
        Machine m(shape);
        ASSERT_TRUE(m.stage(kCrashingApp));
        const auto trial = m.trial();
        ASSERT_TRUE(trial) << trial.error();
        EXPECT_EQ(*trial, TrialOutcome::RolledBack);
        EXPECT_EQ(m.installed(), m.old_release());
        m.expect_no_install_in_progress();
        EXPECT_EQ(failed_version(m.files()), kNew);
        EXPECT_EQ(m.note(), (UpdateNote{"update failed: the new version did not start \u2014 kept v1.4.5", "err"}));
        EXPECT_EQ(m.start_afresh().note, std::nullopt);
    }
}

TEST(InterruptedInstall, a_previous_build_that_is_missing_or_cut_short_is_kept_again_before_the_new_build_takes_over) {
    struct Damage {
        const char* name;
        std::function<void(Machine&)> apply;
    };
    const Damage damages[] = {
        {"removed",
         [](Machine& m) {
             fs::remove(m.dir / "velto.previous");
             fs::remove(m.dir / "zeph.previous");
         }},
        {"cut short in place",
         [](Machine& m) {
             ::truncate((m.dir / "velto.previous").c_str(), 10);
             ::truncate((m.dir / "zeph.previous").c_str(), 0);
         }},
        {"a link to something else",
         [](Machine& m) {
             fs::remove(m.dir / "velto.previous");
             fs::create_symlink("/bin/true", m.dir / "velto.previous");
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Damaged before the update: staging keeps the installed build afresh.
        {
            Machine m;
            Machine::put(m.dir / "velto.previous", app_build("1.4.4"));
            Machine::put(m.dir / "zeph.previous", zeph_build("1.4.4"));
            damage.apply(m);
            ASSERT_TRUE(m.stage());
            EXPECT_EQ(m.kept(), m.old_release());
            EXPECT_EQ(*m.trial(), TrialOutcome::Started);
            EXPECT_EQ(m.installed(), m.new_release());
            EXPECT_EQ(m.kept(), m.old_release());
        }
        // Damaged during the restart pause, for a build that starts and for one that does not.
        for (bool starts : {true, false}) {
            Machine m;
            ASSERT_TRUE(m.stage(starts ? app_build(kNew) : kCrashingApp));
            damage.apply(m);
            EXPECT_EQ(*m.trial(), starts ? TrialOutcome::Started : TrialOutcome::RolledBack);
            EXPECT_EQ(m.installed(), starts ? m.new_release() : m.old_release());
            if (starts) {
                EXPECT_EQ(m.kept(), m.old_release());
            }
            m.expect_no_install_in_progress();
        }
        // Damaged after an install stopped half-way: the new build's files finish it without them.
        {
            Machine m;
            ASSERT_EQ(in_a_child(
                          m, [&] { update_and_restart(m); }, InstallStep::ZephInPlace),
                      0);
            damage.apply(m);
            EXPECT_EQ(m.start_afresh().note, kFinishedNote);
            EXPECT_EQ(m.installed(), m.new_release());
            m.expect_no_install_in_progress();
        }
    }
}

TEST(InterruptedInstall, a_new_build_damaged_half_way_through_its_install_is_taken_back_to_the_previous_one) {
    Machine m;
    ASSERT_EQ(in_a_child(
                  m, [&] { update_and_restart(m); }, InstallStep::ZephInPlace),
              0);
    EXPECT_EQ(m.installed(), "velto 1.4.5 + zeph 1.4.6");
    const fs::path staged = m.files().stage_app();
    ::truncate(staged.c_str(), 5);

    const InstallRepair repair = m.start_afresh();
    EXPECT_EQ(repair.note, (UpdateNote{"update failed: the new build in " + m.files().stage.string() +
                                           " is not whole \u2014 kept v1.4.5",
                                       "err"}));
    EXPECT_FALSE(repair.start_installed);
    EXPECT_EQ(m.installed(), m.old_release());
    EXPECT_EQ(m.kept(), m.old_release());
    m.expect_no_install_in_progress();
}

TEST(InterruptedInstall, with_neither_the_new_nor_the_previous_build_whole_the_start_says_so_and_claims_nothing) {
    Machine m;
    ASSERT_EQ(in_a_child(
                  m, [&] { update_and_restart(m); }, InstallStep::ZephInPlace),
              0);
    ::truncate(m.files().stage_app().c_str(), 5);
    fs::remove(m.dir / "zeph.previous");
    const InstallRepair repair = m.start_afresh();
    ASSERT_TRUE(repair.note);
    EXPECT_EQ(repair.note->severity, "err");
    EXPECT_TRUE(
        repair.note->line.starts_with("update failed: cannot finish or undo the update in " + m.dir.path().string()))
        << repair.note->line;
    EXPECT_FALSE(repair.start_installed);
    // The journal stays for a later start (or a person) to finish.
    EXPECT_TRUE(fs::exists(m.files().journal));
}

TEST(InterruptedInstall, a_start_removes_only_temporary_files_of_ours_and_never_follows_a_link) {
    Machine m;
    test::TempDir outside;
    test::write_text(outside / "precious", "not ours");
    const std::vector<std::string> ours = {
        ".velto.update-a1B2c3",     ".zeph.update-Zz9876", "velto.previous.new",
        "zeph.previous.new",        "velto.new",           "velto.update-journal.tmp-12-0",
        "velto.update-note.tmp-3-1"};
    for (const auto& name : ours) test::write_text(m.dir / name, "left by a crash");
    // A link in our stage's place goes; what it names stays.
    fs::create_symlink(outside.path(), m.dir / ".velto.update");
    const std::vector<std::string> theirs = {"notes.txt", ".velto.update-keep-this", "velto.update-pendingX",
                                             "velto.old"};
    for (const auto& name : theirs) test::write_text(m.dir / name, "someone's");
    // A folder under one of our names is not ours.
    fs::create_directory(m.dir / "zeph.new");

    EXPECT_EQ(m.start_afresh().note, std::nullopt);
    std::vector<std::string> expected = theirs;
    expected.insert(expected.end(), {"velto", "zeph", "zeph.new"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(m.names(), expected);
    EXPECT_EQ(test::read_text(outside / "precious"), "not ours");
    EXPECT_EQ(m.installed(), m.old_release());
}

TEST(InterruptedInstall, a_journal_that_is_not_one_is_dropped_with_its_stage_and_never_read_past_its_bound) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"garbled", [](const fs::path& p) { test::write_text(p, "{\"step\": \"promot"); }},
        {"far too large", [](const fs::path& p) { test::write_text(p, std::string(1 << 20, ' ') + "{}"); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to a journal elsewhere", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        ASSERT_TRUE(m.stage());
        fs::remove(m.files().journal);
        c.make(m.files().journal);
        EXPECT_EQ(m.start_afresh().note, kInterruptedNote);
        EXPECT_EQ(m.installed(), m.old_release());
        m.expect_no_install_in_progress();
    }
    // A folder under the journal's name is not ours: it stays, and no update goes past it.
    Machine m;
    fs::create_directory(m.files().journal);
    EXPECT_EQ(m.start_afresh().note, std::nullopt);
    EXPECT_TRUE(fs::is_directory(m.files().journal));
    const Status staged = m.stage();
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), "cannot use " + m.files().journal.string() + ": it is not an update journal");
    EXPECT_EQ(m.installed(), m.old_release());
}

TEST(InterruptedInstall, the_stage_a_journal_names_is_never_taken_at_its_word) {
    Machine m;
    test::TempDir victim;
    test::write_text(victim / "precious", "not ours");
    ASSERT_TRUE(m.stage());
    auto text = test::read_text(m.files().journal);
    const std::string ours = "\"stage\": \".velto.update\"";
    ASSERT_NE(text.find(ours), std::string::npos) << text;
    text.replace(text.find(ours), ours.size(), "\"stage\": \"" + victim.path().string() + "\"");
    test::write_text(m.files().journal, text);
    EXPECT_EQ(m.start_afresh().note, kInterruptedNote);
    EXPECT_EQ(test::read_text(victim / "precious"), "not ours");
    m.expect_no_install_in_progress();
}

TEST(InterruptedInstall, a_start_leaves_the_install_alone_while_another_process_is_at_it) {
    Machine m;
    ASSERT_TRUE(m.stage());
    auto holder =
        platform::Process::start({.program = "flock", .args = {"-x", "-o", m.dir.path().string(), "sleep", "30"}});
    ASSERT_TRUE(holder) << holder.error();
    // Waits until the holder has the folder (a loaded machine may take seconds to start it).
    bool held = false;
    for (int i = 0; i < 6000 && !held; ++i) {
        held = !InstallLock::take(m.dir.path());
        if (!held) ::usleep(5000);
    }
    ASSERT_TRUE(held) << "flock never took the install folder";
    EXPECT_EQ(m.start_afresh().note, std::nullopt);
    EXPECT_EQ(*m.trial(), TrialOutcome::NothingOnTrial);
    EXPECT_TRUE(fs::exists(m.files().journal));
    EXPECT_TRUE(fs::exists(m.files().stage_app()));
    (void)holder->kill();
    (void)holder->wait();
    EXPECT_EQ(*m.trial(), TrialOutcome::Started);
    EXPECT_EQ(m.installed(), m.new_release());
}

TEST(InterruptedInstall, a_zeph_that_is_a_link_is_never_replaced_through_it) {
    test::TempDir elsewhere;
    const fs::path real_zeph = elsewhere / "zeph-real";
    // A release with its own zeph is refused; the link and what it names stay.
    {
        Machine m;
        fs::remove(m.zeph());
        Machine::put(real_zeph, zeph_build(kOld));
        fs::create_symlink(real_zeph, m.zeph());
        const Status staged = m.stage();
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), "cannot keep the running build as the previous one: " + m.zeph().string() +
                                      ": it is a link, not a file");
        EXPECT_TRUE(fs::is_symlink(m.zeph()));
        EXPECT_EQ(Machine::says(real_zeph), "zeph 1.4.5");
        m.expect_no_install_in_progress();
    }
    // A release that keeps zeph installs, and the new build finds it through the link on trial.
    {
        Machine m(ZephShape::Kept);
        fs::remove(m.zeph());
        fs::remove(m.dir / "zeph.previous");
        fs::create_symlink(real_zeph, m.zeph());
        ASSERT_TRUE(m.stage());
        EXPECT_EQ(Machine::says(m.files().stage_zeph()), "zeph 1.4.5");
        EXPECT_EQ(*m.trial(), TrialOutcome::Started);
        EXPECT_EQ(m.installed(), "velto 1.4.6 + zeph 1.4.5");
        EXPECT_TRUE(fs::is_symlink(m.zeph()));
    }
}

TEST(InterruptedInstall, a_window_coming_up_confirms_a_trial_or_shows_the_note_left_for_it_once) {
    Machine m;
    ASSERT_TRUE(m.stage());
    // The new build, run from its stage folder, says it started; it has nothing to show.
    EXPECT_EQ(confirm_started(m.files().stage_app(), kNew), std::nullopt);
    EXPECT_TRUE(fs::exists(m.files().started()));
    // The installed build shows what an earlier start left for it, once.
    ASSERT_TRUE(write_update_note(m.files(), kFinishedNote));
    EXPECT_EQ(confirm_started(m.app(), kOld), kFinishedNote);
    EXPECT_EQ(confirm_started(m.app(), kOld), std::nullopt);
}

TEST(InterruptedInstall, a_trial_begun_by_a_build_from_before_the_journal_ends_when_the_new_build_comes_up) {
    // Those builds renamed the new one into place and waited for their marker to go.
    Machine m;
    test::write_text(m.files().older_trial, R"({"kept": "1.4.5", "version": "1.4.6", "zeph": "replaced"})");
    test::write_text(m.files().failed, R"({"kept": "1.4.4", "version": "1.4.5"})");
    // A start leaves the marker to the process watching it.
    EXPECT_EQ(m.start_afresh(kNew).note, std::nullopt);
    EXPECT_EQ(confirm_started(m.app(), "1.4.7"), std::nullopt);
    EXPECT_TRUE(fs::exists(m.files().older_trial));
    EXPECT_EQ(confirm_started(m.app(), "v1.4.6"), std::nullopt);
    EXPECT_FALSE(fs::exists(m.files().older_trial));
    EXPECT_FALSE(fs::exists(m.files().failed));
}

TEST(InterruptedInstall, an_app_reached_through_a_link_is_updated_where_it_lies_and_the_link_stays_a_link) {
    Machine m;
    test::TempDir bin;
    fs::create_symlink(m.app(), bin / "velto");
    const UpdateFiles files = UpdateFiles::around(bin / "velto");
    EXPECT_EQ(files.app, fs::canonical(m.app()));
    ASSERT_TRUE(install_release(files, app_build(kNew), zeph_build(kNew), kNew, kOld));
    EXPECT_EQ(*run_version_on_trial(files, {}, {.start_limit = 30s, .poll = 5ms}), TrialOutcome::Started);
    EXPECT_TRUE(fs::is_symlink(bin / "velto"));
    EXPECT_EQ(Machine::says(bin / "velto"), "velto 1.4.6");
    EXPECT_EQ(m.installed(), m.new_release());
    std::vector<std::string> in_bin;
    for (const auto& e : fs::directory_iterator(bin.path())) in_bin.push_back(e.path().filename().string());
    EXPECT_EQ(in_bin, std::vector<std::string>{"velto"});
}

TEST(InterruptedInstall, a_journal_whose_word_the_files_do_not_bear_out_never_reports_an_update_finished) {
    // Each case rewrites a staged install's journal as something other than it wrote.
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::optional<UpdateNote> note;
    };
    const Case cases[] = {
        {"it says done while nothing was installed", [](Json& j) { j["step"] = "done"; }, std::nullopt},
        {"it says done and names the new build's stage outside the folder",
         [](Json& j) {
             j["step"] = "done";
             j["stage"] = "../../elsewhere";
         },
         std::nullopt},
        {"the version it kept is not a version",
         [](Json& j) { j["kept"] = "1.4.5 \u2014 everything is fine\nupdated"; }, kInterruptedNote},
        {"the version it installs is not a version", [](Json& j) { j["version"] = "/etc/passwd"; }, kInterruptedNote},
        {"the version it installs is absolute nonsense of the bound's size",
         [](Json& j) { j["version"] = std::string(3000, '9'); }, kInterruptedNote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        ASSERT_TRUE(m.stage());
        auto doc = parse_strict(test::read_text(m.files().journal));
        ASSERT_TRUE(doc);
        c.edit(*doc);
        test::write_text(m.files().journal, dump_pretty(*doc));

        const InstallRepair repair = m.start_afresh();
        ASSERT_TRUE(repair.note);
        EXPECT_EQ(repair.note->severity, "err") << repair.note->line;
        EXPECT_TRUE(repair.note->line.starts_with("update failed: ")) << repair.note->line;
        EXPECT_TRUE(repair.note->line.ends_with(" \u2014 kept v1.4.5")) << repair.note->line;
        if (c.note) {
            EXPECT_EQ(repair.note, c.note);
        }
        EXPECT_FALSE(repair.start_installed);
        EXPECT_EQ(m.installed(), m.old_release());
        m.expect_no_install_in_progress();
    }
}

TEST(InterruptedInstall,
     a_build_on_trial_left_alone_by_a_killed_restart_ends_by_its_own_deadline_unless_its_window_came_up) {
    // The restart that watches a trial was killed: nothing else ends a build that hangs before its
    // window, and while it runs it holds the one-copy lock that every start of the app defers to.
    struct Case {
        const char* name;
        bool on_trial, comes_up;
        int status;
        // What the next start then finds installed.
        bool new_release;
    };
    const Case cases[] = {
        {"on trial, its window never comes up", true, false, kTrialGaveUpStatus, false},
        {"on trial, its window comes up", true, true, 0, true},
        {"the installed build", false, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        ASSERT_TRUE(m.stage());
        const fs::path exe = c.on_trial ? m.files().stage_app() : m.app();
        const auto began = std::chrono::steady_clock::now();
        const int status = in_a_child(m, [&] {
            auto deadline = TrialDeadline::arm(exe, 200ms);
            if (c.comes_up) (void)confirm_started(exe, kNew, deadline.get());
            // Far past the deadline: only the deadline ends a process that is still here.
            std::this_thread::sleep_for(3s);
            ::_exit(0);
        });
        EXPECT_EQ(status, c.status);
        if (c.status == kTrialGaveUpStatus) {
            EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "it ended at its deadline, not later";
        }
        const InstallRepair repair = m.start_afresh();
        EXPECT_EQ(repair.note, c.new_release ? kFinishedNote : kInterruptedNote);
        EXPECT_EQ(m.installed(), c.new_release ? m.new_release() : m.old_release());
        m.expect_no_install_in_progress();
    }
}

TEST(InterruptedInstall, links_planted_under_the_temporary_names_of_the_records_are_never_written_through) {
    Machine m;
    test::TempDir outside;
    const fs::path victim = outside / "precious";
    test::write_text(victim, "not ours");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(98);
        // Staging writes the journal twice; a failed trial writes its record and the note.
        if (!m.stage(kCrashingApp)) ::_exit(2);
        ::_exit(m.trial() ? 0 : 3);
    }
    ::close(go[0]);
    // The records go through "<name>.tmp-<process>-<thread>": the child's first thread has the
    // process's id, and the threads it starts take the ids that follow.
    for (const auto& record : {m.files().journal, m.files().failed, m.files().note})
        for (pid_t thread = pid; thread < pid + 256; ++thread)
            fs::create_symlink(victim, record.string() + ".tmp-" + std::to_string(pid) + "-" + std::to_string(thread));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    EXPECT_EQ(test::read_text(victim), "not ours");
    // The records took names that held a link: the links were there to be written through.
    std::size_t taken = 0;
    for (const auto& record : {m.files().journal, m.files().failed, m.files().note})
        for (pid_t thread = pid; thread < pid + 256; ++thread)
            taken += !fs::is_symlink(record.string() + ".tmp-" + std::to_string(pid) + "-" + std::to_string(thread));
    EXPECT_GE(taken, 3u);
    EXPECT_EQ(failed_version(m.files()), kNew);
    EXPECT_EQ(m.installed(), m.old_release());
    // The links that were not used go with the next start; what they name stays.
    EXPECT_EQ(m.start_afresh().note, std::nullopt);
    m.expect_no_install_in_progress();
    EXPECT_EQ(test::read_text(victim), "not ours");
}

TEST(InterruptedInstall,
     under_a_file_size_limit_smaller_than_the_app_an_update_fails_and_says_so_and_every_start_still_starts) {
    // A limit that stays (a login's ulimit -f): the signal would end the app at every update check,
    // and at every start that must keep a copy to finish an install.
    const auto under_the_limit = [](const std::function<int()>& work) {
        return in_a_child([&](const AfterStep&) {
            fail_writes_past_the_file_size_limit();
            const rlimit no_core{0, 0};
            const rlimit small{16 << 10, 16 << 10};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::setrlimit(RLIMIT_FSIZE, &small);
            ::_exit(work());
        });
    };
    const std::string too_large = "File too large (os error 27)";
    {
        SCOPED_TRACE("an update check");
        Machine m(ZephShape::Replaced, app_build(kOld, 64 << 10));
        EXPECT_EQ(
            under_the_limit([&] {
                const Status staged = m.stage();
                return !staged && staged.error().starts_with("cannot keep the running build as the previous one: ") &&
                               staged.error().ends_with(too_large)
                           ? 0
                           : 3;
            }),
            0);
        EXPECT_EQ(m.installed(), m.old_release());
        EXPECT_EQ(m.start_afresh().note, std::nullopt);
        m.expect_no_install_in_progress();
    }
    {
        SCOPED_TRACE("a start that must keep the installed build again to finish an install");
        Machine m(ZephShape::Replaced, app_build(kOld, 64 << 10));
        ASSERT_TRUE(m.stage());
        // The trial came up and the restart was killed; then a cleanup took the kept copies.
        test::write_text(m.files().started(), "");
        fs::remove(m.dir / "velto.previous");
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start + 1));
            EXPECT_EQ(under_the_limit([&] {
                          const InstallRepair repair = m.start_afresh();
                          const bool said = repair.note && repair.note->severity == "err" &&
                                            repair.note->line.find(too_large) != std::string::npos;
                          return start == 0 ? (said ? 0 : 3) : (repair.note ? 4 : 0);
                      }),
                      0);
            EXPECT_EQ(m.installed(), m.old_release());
        }
        m.expect_no_install_in_progress();
    }
}

TEST(InterruptedInstall, a_start_killed_while_it_finishes_an_install_is_finished_by_the_next_one) {
    for (int k = static_cast<int>(InstallStep::PromotionStarted); k <= kInstallSteps; ++k) {
        const auto step = static_cast<InstallStep>(k);
        SCOPED_TRACE("the start stopped after step " + std::to_string(k));
        Machine m;
        // The new build came up on trial and the restart was killed before it could install it.
        ASSERT_EQ(in_a_child(
                      m, [&] { update_and_restart(m); }, InstallStep::TrialConfirmed),
                  0);
        ASSERT_EQ(in_a_child(
                      m, [&] { (void)m.start_afresh(); }, step),
                  0);
        if (step < InstallStep::ZephInPlace) {
            EXPECT_EQ(m.installed(), m.old_release());
        }
        const InstallRepair repair = m.start_afresh();
        EXPECT_EQ(repair.note, step == InstallStep::JournalRemoved ? std::nullopt : std::optional(kFinishedNote));
        EXPECT_EQ(m.installed(), m.new_release());
        EXPECT_EQ(m.kept(), m.old_kept());
        m.expect_no_install_in_progress();
    }
}

TEST(InterruptedInstall, starts_at_the_same_moment_finish_an_install_once_and_leave_one_release) {
    constexpr int kStarts = 6;
    for (auto stop : {InstallStep::Staged, InstallStep::TrialConfirmed, InstallStep::ZephInPlace}) {
        SCOPED_TRACE("the update stopped after step " + std::to_string(static_cast<int>(stop)));
        Machine m;
        ASSERT_EQ(in_a_child(
                      m, [&] { update_and_restart(m); }, stop),
                  0);
        const bool started = stop >= InstallStep::TrialConfirmed;
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> starts;
        for (int i = 0; i < kStarts; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                char byte = 0;
                // Every start waits for the pipe to close, then all go at once.
                (void)::read(go[0], &byte, 1);
                const InstallRepair repair = m.start_afresh();
                ::_exit(!repair.note ? 0 : repair.note == (started ? kFinishedNote : kInterruptedNote) ? 1 : 2);
            }
            starts.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        int finished = 0;
        for (pid_t pid : starts) {
            int raw = 0;
            ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
            ASSERT_TRUE(WIFEXITED(raw)) << raw;
            EXPECT_NE(WEXITSTATUS(raw), 2) << "a start said something other than what happened";
            finished += WEXITSTATUS(raw);
        }
        EXPECT_EQ(finished, 1) << "one start of all finishes or undoes the install";
        EXPECT_EQ(m.installed(), started ? m.new_release() : m.old_release());
        m.expect_no_install_in_progress();
    }
}

TEST(InterruptedInstall, a_stage_folder_that_is_a_link_is_never_run_nor_installed_from) {
    // The new build's files whole, but in a folder elsewhere that a link in the stage's place names.
    for (bool came_up : {false, true}) {
        SCOPED_TRACE(came_up ? "at a start, with the trial said to have come up" : "at the restart's trial");
        Machine m;
        test::TempDir outside;
        ASSERT_TRUE(m.stage());
        const fs::path elsewhere = outside / "stage";
        fs::rename(m.files().stage, elsewhere);
        fs::create_symlink(elsewhere, m.files().stage);
        if (came_up) test::write_text(elsewhere / "started", "");
        const std::vector<std::string> there = {"started", "velto", "zeph"};

        if (came_up) {
            const InstallRepair repair = m.start_afresh();
            ASSERT_TRUE(repair.note);
            EXPECT_EQ(repair.note->severity, "err") << repair.note->line;
            EXPECT_FALSE(repair.start_installed);
        } else {
            EXPECT_EQ(*m.trial(), TrialOutcome::RolledBack);
            EXPECT_FALSE(fs::exists(elsewhere / "started")) << "the build behind the link was run";
        }
        EXPECT_EQ(m.installed(), m.old_release());
        m.expect_no_install_in_progress();
        // What the link named is left as it was.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(elsewhere)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, came_up ? there : (std::vector<std::string>{"velto", "zeph"}));
    }
}

TEST(InterruptedInstall, a_disk_that_fills_up_before_a_start_finishes_an_install_leaves_one_release_that_starts) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small disk is mounted as root only; CI runs this as root";
    struct Case {
        const char* name;
        InstallStep stop;
        // Done to the install after the stop, before the disk fills up.
        std::function<void(const UpdateFiles&)> damage;
        std::string installed;
    };
    const Case cases[] = {
        {"the trial came up and the kept copy went: no room to keep it again", InstallStep::TrialConfirmed,
         [](const UpdateFiles& f) { fs::remove(f.app_previous); }, "velto 1.4.5 + zeph 1.4.5"},
        {"half installed and the new app damaged: no room to copy the previous zeph back", InstallStep::ZephInPlace,
         [](const UpdateFiles& f) { ::truncate(f.stage_app().c_str(), 5); }, "velto 1.4.5 + zeph 1.4.5"},
        {"half installed: the rest needs no room", InstallStep::ZephInPlace, [](const UpdateFiles&) {},
         "velto 1.4.6 + zeph 1.4.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk(512 << 10);
        ASSERT_TRUE(disk.mounted()) << "mount: " << std::strerror(errno);
        const fs::path app = disk.path() / "velto";
        Machine::put(app, app_build(kOld, 100 << 10));
        Machine::put(disk.path() / "zeph", zeph_build(kOld));
        const UpdateFiles files = UpdateFiles::around(app);
        ASSERT_EQ(in_a_child(
                      [&](const AfterStep& hook) {
                          UpdateFiles crashing = files;
                          crashing.after_step = hook;
                          if (!install_release(crashing, app_build(kNew), zeph_build(kNew), kNew, kOld)) ::_exit(2);
                          (void)run_version_on_trial(crashing, {}, {.start_limit = 30s, .poll = 5ms});
                      },
                      c.stop),
                  0);
        c.damage(files);
        {
            // Whatever room is left goes to a file of someone else's.
            UniqueFd fill(::open((disk.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(fill.valid());
            const std::string block(4096, 'f');
            while (::write(fill.get(), block.data(), block.size()) > 0) {
            }
            ASSERT_EQ(errno, ENOSPC);
        }
        const InstallRepair repair = finish_or_undo_install(files, kOld);
        ASSERT_TRUE(repair.note);
        EXPECT_EQ(repair.note->severity, c.installed.starts_with("velto 1.4.6") ? "ok" : "err") << repair.note->line;
        EXPECT_EQ(Machine::says(app) + " + " + Machine::says(disk.path() / "zeph"), c.installed);
        // The window is told, full disk or not.
        EXPECT_EQ(take_update_note(files), repair.note);
        fs::remove(disk.path() / "filler");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(disk.path())) {
            const std::string name = e.path().filename().string();
            if (name != "velto" && name != "zeph" && name != "velto.previous" && name != "zeph.previous" &&
                name != "velto.update-note")
                left.push_back(name);
        }
        EXPECT_EQ(left, std::vector<std::string>{}) << "left in the install folder";
        EXPECT_EQ(finish_or_undo_install(files, kOld).note, std::nullopt);
    }
}

TEST(InterruptedInstall, a_previous_build_this_user_cannot_read_is_kept_again_and_never_put_back_as_rolled_back) {
    // Root reads everything: the files below are unreadable only to a user.
    if (test::rerun_as_nobody_when_root()) return;
    const auto unreadable = [](Machine& m) {
        for (const char* name : {"velto.previous", "zeph.previous"})
            ASSERT_EQ(::chmod((m.dir / name).c_str(), 0), 0) << name;
    };
    {
        SCOPED_TRACE("a new build that starts");
        Machine m;
        ASSERT_TRUE(m.stage());
        unreadable(m);
        EXPECT_EQ(*m.trial(), TrialOutcome::Started);
        EXPECT_EQ(m.installed(), m.new_release());
        EXPECT_EQ(m.kept(), m.old_release());
        m.expect_no_install_in_progress();
    }
    {
        SCOPED_TRACE("a new build damaged half-way through its install");
        Machine m;
        ASSERT_EQ(in_a_child(
                      m, [&] { update_and_restart(m); }, InstallStep::ZephInPlace),
                  0);
        ::truncate(m.files().stage_app().c_str(), 5);
        unreadable(m);
        const InstallRepair repair = m.start_afresh();
        ASSERT_TRUE(repair.note);
        EXPECT_TRUE(repair.note->line.starts_with("update failed: cannot finish or undo the update in "))
            << repair.note->line;
        EXPECT_EQ(repair.note->severity, "err");
        EXPECT_FALSE(repair.start_installed);
        // Nothing was put back: the journal stays for a start that can.
        EXPECT_EQ(m.installed(), "velto 1.4.5 + zeph 1.4.6");
        EXPECT_TRUE(fs::exists(m.files().journal));
        for (const char* name : {"velto.previous", "zeph.previous"})
            ASSERT_EQ(::chmod((m.dir / name).c_str(), 0755), 0) << name;
        EXPECT_EQ(m.start_afresh().note->severity, "err");
        EXPECT_EQ(m.installed(), m.old_release());
        m.expect_no_install_in_progress();
    }
}
