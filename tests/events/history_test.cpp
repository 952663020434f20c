// The history of the agent's work as the window gets it ("get_history"): made from the journal
// file and the run-state file in a temporary HOME, kept across restarts, newest first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/run_flag.h"
#include "events/activity_journal.h"
#include "events/emit.h"
#include "events/history.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

using namespace velto;
using namespace velto::test;
namespace fs = std::filesystem;

namespace {

// Gives each test its own HOME, so journal and run state start out empty. Tests write entries with
// journal() or save_app_state() and read the merged view through entries().
class History : public ::testing::Test {
protected:
    // Declared first, so that HOME already points to the temporary folder when the members below
    // are built, and still does when they are destroyed.
    TempHome home;

    RunFlag run_flag;
    test::RecordingApp app;
    // Refers to a mutex inside app and so has to come after it. The tests pass the same lock to
    // each journal call.
    std::mutex& journal_lock = app.activity().journal;
    // Builds the view afresh on each call, so a change to the files or to the run flag shows in
    // the next one.
    Json entries() { return Json(get_history(app, run_flag)).at("entries"); }
    // Fills in an entry for a background task; started is when the run began and at is when it
    // ended, which the view returns as started_at and finished_at.
    static JournalEntry task(const char* kind, std::uint64_t started, std::uint64_t at, const std::string& title,
                             const std::string& summary, std::vector<std::string> files = {}) {
        return {.kind = kind,
                .at = at,
                .started_at = started,
                .title = title,
                .channel = "background",
                .summary = summary,
                .files = std::move(files)};
    }
};

}  // namespace

TEST_F(History, tasks_and_chat_turns_come_newest_first_with_when_how_long_their_sentence_and_files) {
    journal(journal_lock,
            task(journal_kind::kWorkDone, 100, 130, "haiku", "a haiku about tea", {"haiku.md", "notes/tea.md"}));
    journal(
        journal_lock,
        {.kind = journal_kind::kChatDone, .at = 205, .started_at = 200, .title = "how are you?", .summary = "Fine."});
    journal(journal_lock,
            task(journal_kind::kWorkFailed, 300, 360, "hello2", "background run failed: the model server said no"));
    // The run state's outcome of the same run is the journal's entry, not a second one.
    save_app_state(AppState{.last_outcome = RunOutcome{"background", "hello2", false,
                                                       "background run failed: the model server said no", 360}});

    // Written oldest first with ends at 130, 205 and 360, so the view has to turn the order
    // around.
    const Json got = entries();
    ASSERT_EQ(got.size(), 3u) << got;
    // Compares the whole object, so an extra or missing key fails as well; a task without files
    // has an empty list, not a missing one.
    EXPECT_EQ(got[0], (Json{{"kind", "task"},
                            {"title", "hello2"},
                            {"channel", "background"},
                            {"state", "failed"},
                            {"sentence", "background run failed: the model server said no"},
                            {"started_at", 300},
                            {"finished_at", 360},
                            {"files", Json::array()}}));
    EXPECT_EQ(got[1]["kind"], "chat");
    EXPECT_EQ(got[1]["title"], "how are you?");
    EXPECT_EQ(got[1]["sentence"], "Fine.");
    EXPECT_EQ(got[1]["state"], "done");
    EXPECT_EQ(got[2]["title"], "haiku");
    EXPECT_EQ(got[2]["state"], "done");
    EXPECT_EQ(got[2]["files"], (Json{"haiku.md", "notes/tea.md"}));
    // Ended at 130 and started at 100: the duration comes from the two times.
    EXPECT_EQ(got[2]["finished_at"].get<std::uint64_t>() - got[2]["started_at"].get<std::uint64_t>(), 30u);
    EXPECT_FALSE(got[2].contains("reset"));
}

TEST_F(History, what_only_the_run_state_knows_is_there_too_a_run_cut_short_and_the_task_at_work) {
    journal(journal_lock, task(journal_kind::kWorkDone, 100, 130, "first", "done it"));
    // A run whose outcome the loop stored without its journal entry (the process ended first).
    save_app_state(AppState{.last_outcome = RunOutcome{"background", "second", false,
                                                       "interrupted by a restart before delivery finished", 200}});
    Json got = entries();
    // One entry comes from the journal, the other from the stored outcome alone.
    ASSERT_EQ(got.size(), 2u) << got;
    EXPECT_EQ(got[0]["title"], "second");
    EXPECT_EQ(got[0]["state"], "failed");
    EXPECT_EQ(got[0]["sentence"], "interrupted by a restart before delivery finished");

    // A held prompt: at work while a run works, else cut short by the end of the process.
    AppState held{.pending_prompt = PendingPrompt{"background", "third", "do it", 300}};
    // Replaces the whole saved state, the outcome of "second" with it. That is why two entries are
    // expected again below, "third" and "first", and not three.
    save_app_state(held);
    got = entries();
    ASSERT_EQ(got.size(), 2u) << got;
    EXPECT_EQ(got[0]["title"], "third");
    EXPECT_EQ(got[0]["state"], "failed");
    EXPECT_EQ(got[0]["sentence"], kInterruptedSummary);
    {
        // The saved prompt is still the same; the mark on the run flag alone turns the entry from
        // failed to working, without a sentence and with 0 as its end.
        const RunMark running(run_flag);
        got = entries();
        EXPECT_EQ(got[0]["state"], "working");
        EXPECT_EQ(got[0]["sentence"], "");
        EXPECT_EQ(got[0]["finished_at"], 0);
    }
}

TEST_F(History, a_reset_and_its_undo_belong_to_the_task_before_them_and_a_reset_before_any_task_stands_alone) {
    // No task comes before this one, so it has nothing to attach to and becomes an entry of kind
    // "reset".
    journal(journal_lock, {.kind = journal_kind::kReset, .at = 50});
    journal(journal_lock, task(journal_kind::kWorkDone, 100, 130, "haiku", "wrote it"));
    journal(journal_lock, {.kind = journal_kind::kChatDone,
                           .at = 140,
                           .started_at = 135,
                           .title = "thanks",
                           .summary = "You're welcome."});
    // The chat turn at 140 is the nearest entry before it, yet the reset has to pass over it to
    // the task "haiku".
    journal(journal_lock, {.kind = journal_kind::kReset, .at = 150});
    // Adds undone_at to the reset at 150 and makes no entry of its own.
    journal(journal_lock, {.kind = journal_kind::kResetUndone, .at = 160});
    journal(journal_lock, task(journal_kind::kWorkDone, 200, 230, "limerick", "wrote it"));
    journal(journal_lock, {.kind = journal_kind::kReset, .at = 240});

    const Json got = entries();
    // Seven journal lines make four entries: two tasks, one chat turn and the reset that stands
    // alone.
    ASSERT_EQ(got.size(), 4u) << got;
    EXPECT_EQ(got[0]["title"], "limerick");
    EXPECT_EQ(got[0]["reset"], (Json{{"at", 240}}));
    EXPECT_EQ(got[1]["kind"], "chat");
    EXPECT_FALSE(got[1].contains("reset")) << "a reset goes back to a task's snapshot, never a chat turn's";
    EXPECT_EQ(got[2]["title"], "haiku");
    EXPECT_EQ(got[2]["reset"], (Json{{"at", 150}, {"undone_at", 160}}));
    EXPECT_EQ(got[3]["kind"], "reset");
    EXPECT_EQ(got[3]["reset"], (Json{{"at", 50}}));
}

TEST_F(History, is_kept_across_restarts_and_skips_a_torn_line_or_a_foreign_one) {
    journal(journal_lock, task(journal_kind::kWorkDone, 100, 130, "haiku", "wrote it"));
    {
        // Writes to the file directly, past journal(), to put in lines it would not produce: no
        // JSON, a kind that is a number, and an object cut off in the middle.
        std::ofstream out(journal_path(), std::ios::app);
        out << "not json at all\n{\"kind\": 5}\n{\"kind\":\"work-done\",\"at\":1";  // torn by a crash
        // Ends the torn line, so that the next entry starts on a line of its own.
        out << "\n";
    }
    // Comes after the damage, so reading must go on behind a bad line and not stop there.
    journal(journal_lock, task(journal_kind::kWorkFailed, 200, 210, "limerick", "no rhyme"));
    const Json got = entries();
    ASSERT_EQ(got.size(), 2u) << got;
    EXPECT_EQ(got[0]["title"], "limerick");
    EXPECT_EQ(got[1]["title"], "haiku");
    struct stat st {};
    ASSERT_EQ(::stat(journal_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's words are readable by the user only";
}

TEST_F(History, the_journal_stays_bounded_keeping_whole_newer_lines_and_the_view_its_newest_entries) {
    const std::string words(700, 'w');
    std::uint64_t written = 0;
    // Counts about 800 bytes per entry up to twice the bound. The words alone are 700 of them, so
    // at least 1.75 times the bound is written and the file must have been cut along the way. Time
    // and title both carry i, which lets the check below tell whether a line is whole.
    for (std::uint64_t i = 0; written < 2 * kJournalBytes; ++i, written += words.size() + 100)
        journal(journal_lock, task(journal_kind::kWorkDone, i, i, "task " + std::to_string(i), words));
    const auto size = fs::file_size(journal_path());
    EXPECT_LE(size, kJournalBytes);
    // Guards against the other extreme, a cut that throws away nearly everything.
    EXPECT_GE(size, kJournalBytes / 4);
    const auto kept = read_journal(journal_lock);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().title, "task " + std::to_string(kept.back().at)) << "every line kept reads whole";
    const Json got = entries();
    // The view has a limit of its own, and the journal still holds enough lines to fill it.
    ASSERT_EQ(got.size(), kHistoryEntries);
    EXPECT_EQ(got[0]["title"], kept.back().title);
}

TEST_F(History, the_journal_is_never_written_through_a_link) {
    TempDir elsewhere;
    const fs::path target = elsewhere / "precious.txt";
    write_text(target, "the user's own");
    // Nothing has been journaled yet, and a link can only be made in a folder that exists.
    fs::create_directories(home.velto());
    fs::create_symlink(target, journal_path());
    journal(journal_lock, task(journal_kind::kWorkDone, 1, 2, "haiku", "wrote it"));
    EXPECT_EQ(read_text(target), "the user's own");
    // The link is not read either: the view shows neither the text of the target nor the new task.
    // The entry is given up rather than written elsewhere.
    EXPECT_TRUE(entries().empty());
}

TEST(TaskMark, every_status_a_run_sends_names_its_task_and_none_after_it) {
    test::RecordingApp app;
    {
        // Names the current task until the end of this block; the statuses sent after it show that
        // the name is gone again.
        const TaskMark mark(app.activity().task, "haiku");
        emit(app, "DELIVERING", "starting: haiku", "");
        // Goes past emit, so tool_status has to put the task into the payload itself.
        app.emit_event("velto-status", tool_status(app, "Write haiku.md"));
    }
    emit(app, "DONE", "done: haiku", "ok");
    app.emit_event("velto-status", tool_status(app, "Read notes"));
    const auto events = app.events();
    ASSERT_EQ(events.size(), 4u);
    // value() with a default makes a missing key fail the comparison instead of throwing.
    EXPECT_EQ(events[0].payload.value("task", ""), "haiku");
    // tool_status supplies the state and the prefix "working: ", and the payload has no severity.
    EXPECT_EQ(events[1].payload, (Json{{"state", "WORKING"}, {"line", "working: Write haiku.md"}, {"task", "haiku"}}));
    EXPECT_FALSE(events[2].payload.contains("task"));
    EXPECT_FALSE(events[3].payload.contains("task"));
}
