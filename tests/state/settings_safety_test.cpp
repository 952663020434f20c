// The settings and state files against what a hand edit, an overlap or a crafted file can put in
// their place: nothing the user set is overwritten unseen, and no file can stall or swamp a start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/build_settings.h"
#include "common/files.h"
#include "common/paths.h"
#include "platform/desktop.h"
#include "state/app_state.h"
#include "state/config.h"
#include "tests/support/as_nobody.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// Used as the token in a broken file and in saved settings, so that a test can check that a notice
// does not repeat it.
const std::string kSecret = "velto-0123456789abcdef0123456789abcdef";

// Finds the files that a load or save has moved aside, by the start of their name. The error code
// keeps a missing folder from throwing; the list is then empty.
std::vector<fs::path> kept_copies() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(velto_dir(), ec))
        if (entry.path().filename().string().starts_with("app.json.broken-")) out.push_back(entry.path());
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Growing the file with ftruncate sets its size without writing data, so a file of 1 GiB takes
// next to no disk space where the file system supports holes.
void make_sparse(const fs::path& path, off_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The files a hand, a tool or another user could leave where a settings or state file belongs.
struct Crafted {
    const char* name;
    // Receives the path to fill, so the same list serves for the settings file and the state file.
    std::function<void(const fs::path&)> make;
    std::string reason;  // part of the sentence that says why it does not read
    // Receives a path of its own because the file may have been moved by then: tests pass either
    // the kept copy or the original place.
    std::function<bool(const fs::path&)> still_the_same;
};

// Each entry pairs a way to make the file with part of the expected reason and a check that the
// file was not altered. The checks for links and the FIFO look at the entry itself, so a copy of
// the contents would not pass.
std::vector<Crafted> crafted_files() {
    const std::string comma = R"({"email":"me@x","token":")" + kSecret + R"(",})";
    return {
        {"a stray comma", [=](const fs::path& p) { test::write_text(p, comma); },
         "it is not valid JSON (line 1, column", [=](const fs::path& p) { return test::read_text(p) == comma; }},
        {"a file of 1 GiB", [](const fs::path& p) { make_sparse(p, off_t(1) << 30); },
         "it is larger than 1048576 bytes",
         [](const fs::path& p) { return fs::file_size(p) == (std::uintmax_t(1) << 30); }},
        {"a link to /dev/zero",
         [](const fs::path& p) {
             // Reading through this link would never reach an end, so the link has to be refused
             // before its contents are read.
             fs::create_directories(p.parent_path());
             fs::create_symlink("/dev/zero", p);
         },
         "it is a symbolic link", [](const fs::path& p) { return fs::read_symlink(p) == "/dev/zero"; }},
        {"a link to a settings file elsewhere",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             // The target lies outside the settings folder and holds settings that would read
             // well, so refusing the link itself is what keeps its endpoint_url out.
             test::write_text(p.parent_path().parent_path() / "planted.json", R"({"endpoint_url":"http://planted"})");
             fs::create_symlink(p.parent_path().parent_path() / "planted.json", p);
         },
         "it is a symbolic link", [](const fs::path& p) { return fs::read_symlink(p).filename() == "planted.json"; }},
        {"a FIFO",
         [](const fs::path& p) {
             // Opening a FIFO for reading normally waits until something opens it for writing,
             // which would hang the start.
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "it is not a regular file", [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"not UTF-8", [](const fs::path& p) { test::write_text(p, "{\"email\":\"\xFF\"}"); }, "it is not UTF-8 text",
         [](const fs::path& p) { return test::read_text(p) == "{\"email\":\"\xFF\"}"; }},
        {"a value of the wrong type", [](const fs::path& p) { test::write_text(p, R"({"logged_in":"yes"})"); },
         "its logged_in is not true or false",
         [](const fs::path& p) { return test::read_text(p) == R"({"logged_in":"yes"})"; }},
        {"nested too deep",
         [](const fs::path& p) { test::write_text(p, std::string(100000, '[') + std::string(100000, ']')); },
         "it nests deeper than 64 levels", [](const fs::path& p) { return fs::file_size(p) == 200000; }},
    };
}

// The settings a load is expected to give when it cannot use the file: the defaults after the same
// fixups that loaded settings go through.
Config fresh_settings() {
    Config c = fresh_defaults();
    apply_fixups(c);
    return c;
}

// Differs from the fresh settings in several members, so a test can tell settings that were kept
// from settings that were reset.
Config linked_config() {
    Config c = fresh_settings();
    c.logged_in = true;
    c.email = "me@x";
    c.token = kSecret;
    c.mode = "foreground";
    return c;
}

class SettingsSafety : public ::testing::Test {
protected:
    SettingsNotices notices;
};

}  // namespace

TEST_F(SettingsSafety, a_settings_file_that_does_not_read_is_kept_beside_and_said_once_at_start) {
    for (const auto& c : crafted_files()) {
        SCOPED_TRACE(c.name);
        // A new home for every entry, so the one kept copy expected below cannot stem from the
        // entry before.
        test::TempHome home;
        c.make(config_path());

        EXPECT_EQ(load_config(notices), fresh_settings());
        // symlink_status looks at the entry without following it, so a link left in place would be
        // noticed whatever it points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(config_path())));
        const auto kept = kept_copies();
        ASSERT_EQ(kept.size(), 1u);
        // The file must have been moved as it is: a link is still a link and a FIFO still a FIFO
        // under the new name.
        EXPECT_TRUE(c.still_the_same(kept[0]));

        // Taking the notices also empties them, which lets the check after the save show that
        // nothing new was said.
        const auto said = notices.take();
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(contains(said[0], "the settings were reset")) << said[0];
        EXPECT_TRUE(contains(said[0], "the old file is kept as " + kept[0].string())) << said[0];
        EXPECT_TRUE(contains(said[0], c.reason)) << said[0];
        // The file with the stray comma contains this token, and the sentence about its bad syntax
        // must not quote it.
        EXPECT_FALSE(contains(said[0], kSecret));

        // The first save writes the settings in use; the kept copy stays as it was, and nothing more is said.
        ASSERT_TRUE(save_config_file(linked_config(), notices));
        EXPECT_EQ(load_config(notices), linked_config());
        EXPECT_TRUE(c.still_the_same(kept[0]));
        EXPECT_EQ(kept_copies().size(), 1u);
        EXPECT_TRUE(notices.take().empty());
    }
}

TEST_F(SettingsSafety, a_file_broken_after_the_start_is_kept_aside_by_the_next_save) {
    test::TempHome home;
    ASSERT_TRUE(save_config_file(linked_config(), notices));
    SharedConfig shared(load_config(notices));
    // The file breaks after its settings were loaded, so the record in memory is good while the
    // file on disk is not.
    test::write_text(config_path(), R"({"email":"me@x",)");

    Config changed;
    // The change starts from the record in memory, and the copy taken inside it is what the file
    // must hold afterwards.
    ASSERT_TRUE(change_config(shared, [&](Config& c) {
        c.mode = "background";
        changed = c;
    }));
    EXPECT_EQ(load_config(notices), changed);
    const auto kept = kept_copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::read_text(kept[0]), R"({"email":"me@x",)");
    // These come from the shared record's own notices, not from the fixture's, which the loads in
    // this test use.
    const auto said = shared.notices.take();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(contains(said[0], "it is kept as " + kept[0].string())) << said[0];
}

TEST_F(SettingsSafety, a_reload_keeps_the_settings_in_use_when_the_file_does_not_read) {
    test::TempHome home;
    ASSERT_TRUE(save_config_file(linked_config(), notices));
    SharedConfig shared(load_config(notices));
    for (const auto& c : crafted_files()) {
        SCOPED_TRACE(c.name);
        // The crafted file of the round before is still there, since a reload moves nothing, and
        // creating a link or a FIFO fails when the name is taken.
        fs::remove(config_path());
        c.make(config_path());
        reload_config(shared);
        // Unlike a load at the start, a reload has good settings to fall back on, so it keeps them
        // instead of resetting to the defaults.
        EXPECT_EQ(shared.get(), linked_config());
        EXPECT_TRUE(c.still_the_same(config_path())) << "a reload moves nothing";
        const auto said = shared.notices.take();
        ASSERT_EQ(said.size(), 1u);
        EXPECT_TRUE(contains(said[0], "the settings in use are kept")) << said[0];
        EXPECT_TRUE(contains(said[0], c.reason)) << said[0];
    }
    fs::remove(config_path());
    // After all the refused files, one that reads is taken over at once. The ending /mcp is
    // removed, so a reload applies the same fixups as a load.
    test::write_text(config_path(), R"({"email":"edited@x","endpoint_url":"https://s.example/mcp"})");
    reload_config(shared);
    EXPECT_EQ(shared.get().email, "edited@x");
    EXPECT_EQ(shared.get().endpoint_url, "https://s.example");
    EXPECT_TRUE(shared.notices.take().empty());
}

TEST_F(SettingsSafety, reloads_and_saves_that_overlap_never_lose_a_saved_change) {
    test::TempHome home;
    Config start = linked_config();
    // The email serves as a counter, which makes a lost change visible as a number that is too
    // low.
    start.email = "0";
    ASSERT_TRUE(save_config_file(start, notices));
    SharedConfig shared(start);
    std::atomic<bool> stop{false};
    std::thread reloader([&] {
        while (!stop) reload_config(shared);
    });
    constexpr int kRounds = 300;
    // Each round adds one to what the record holds at that moment. If a reload read "5" from the
    // file, a save then made it "6" and the reload put "5" back, the count would end at 299
    // instead of 300.
    for (int i = 0; i < kRounds; ++i)
        ASSERT_TRUE(change_config(shared, [](Config& c) { c.email = std::to_string(std::stoi(c.email) + 1); }));
    stop = true;
    reloader.join();
    // Both the record in memory and the file are checked, as either could have fallen behind.
    EXPECT_EQ(shared.get().email, std::to_string(kRounds));
    EXPECT_EQ(load_config(notices).email, std::to_string(kRounds));
}

TEST_F(SettingsSafety, a_change_that_cannot_be_saved_keeps_what_the_record_had) {
    test::TempHome home;
    // A folder with something in it stands where app.json belongs, so the save cannot put its file
    // there.
    fs::create_directories(config_path() / "in-the-way");
    SharedConfig shared(linked_config());
    auto saved = change_config(shared, [](Config& c) { c.mode = "background"; });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_EQ(save_failure_line(saved.error()), "the settings could not be saved: Is a directory (os error 21)");
    // The change is not left in memory when the save fails; otherwise the program would run with
    // settings that the file never received.
    EXPECT_EQ(shared.get(), linked_config());
    EXPECT_TRUE(kept_copies().empty()) << "a folder is not a settings file to keep aside";
}

TEST_F(SettingsSafety, a_broken_file_that_cannot_be_kept_aside_is_never_written_over) {
    if (test::rerun_as_nobody_when_root()) return;
    test::TempHome home;
    test::write_text(config_path(), R"({"email":"hand edited",)");
    // With read and search permission left, the broken file can still be opened, but it cannot be
    // renamed because that changes the folder.
    fs::permissions(home.velto(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(load_config(notices), fresh_settings());
    auto said = notices.take();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(contains(said[0], "could not be kept aside (Permission denied (os error 13))")) << said[0];

    auto saved = save_config_file(linked_config(), notices);
    // The save has to stop when the broken file cannot be moved aside, since writing on would
    // destroy the user's edit. The message names that step as the cause, not the writing of the
    // new file.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "the settings file there does not read and could not be kept aside: Permission denied (os error 13)");
    fs::permissions(home.velto(), fs::perms::owner_all);
    EXPECT_EQ(test::read_text(config_path()), R"({"email":"hand edited",)");
    EXPECT_TRUE(kept_copies().empty());
}

TEST(HomeFolder, without_home_it_comes_from_the_password_database_never_tmp) {
    test::TempHome home;
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    // HOME unset and HOME empty must give the same result. The cast gives both list elements the
    // type const char*, which the braced list needs.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
        // The password database entry of the user running the test supplies the folder, and both
        // file paths follow from it.
        EXPECT_EQ(home_dir(), fs::path(me->pw_dir));
        EXPECT_EQ(config_path(), fs::path(me->pw_dir) / ".velto" / "app.json");
        EXPECT_EQ(state_path(), fs::path(me->pw_dir) / ".velto" / "state.json");
    }
}

TEST(PrivateFiles, the_state_and_config_files_and_their_folder_are_the_owners_alone) {
    test::TempHome home;
    fs::create_directories(home.velto());
    // The folder starts out as 0755, so the save has to tighten a folder that already exists as
    // well as create the file with the right mode.
    fs::permissions(home.velto(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    save_app_state(AppState{.pending_prompt = PendingPrompt{"background", "t", "the server's prompt", 1}});
    auto mode = [](const fs::path& p) {
        struct stat st {};
        // EXPECT is needed here because a failing ASSERT returns without a value, which a lambda
        // that returns the mode cannot do.
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(home.velto()), 0700u);
    EXPECT_EQ(mode(state_path()), 0600u);
    // With the folder gone, the next save has to create it, so its mode is checked on creation
    // too.
    fs::remove_all(home.velto());
    ASSERT_TRUE(test::save_config(linked_config()));
    EXPECT_EQ(mode(home.velto()), 0700u);
    EXPECT_EQ(mode(config_path()), 0600u);
}

TEST(StateFileBounds, a_crafted_state_file_reads_as_empty_state_at_once) {
    for (const auto& c : crafted_files()) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        // The same crafted files now stand in the state file's place. The reasons go unused,
        // because reading the state gives back just a state.
        c.make(state_path());
        EXPECT_EQ(read_app_state(), AppState{});
    }
    test::TempHome home;
    const std::string head =
        R"({"pending_prompt":null,"last_outcome":{"channel":"c","title":"t","ok":true,"finished_at":1,"summary":")";
    // The closing quote and two braces take 3 bytes, so the file is exactly at the size limit and
    // must still read.
    test::write_text(state_path(), head + std::string(kMaxSettingsFileBytes - head.size() - 3, 's') + "\"}}");
    ASSERT_TRUE(read_app_state().last_outcome);
}

TEST_F(SettingsSafety, notices_nobody_takes_keep_only_the_newest) {
    // Leaves three times as many notices as are kept. With a bound of 4, say, notices 0 to 11
    // would be left and 8 to 11 would remain, oldest first.
    for (std::size_t i = 0; i < 3 * SettingsNotices::kMaxKept; ++i) notices.leave("notice " + std::to_string(i));
    const auto said = notices.take();
    ASSERT_EQ(said.size(), SettingsNotices::kMaxKept);
    EXPECT_EQ(said.front(), "notice " + std::to_string(2 * SettingsNotices::kMaxKept));
    EXPECT_EQ(said.back(), "notice " + std::to_string(3 * SettingsNotices::kMaxKept - 1));
    EXPECT_TRUE(notices.take().empty());
}
