// The real programs refuse to start on a settings folder that is not the user's own. They run as a
// user who is not root (nobody, when the suite runs as root), since root owns whatever it likes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "state/app_state.h"
#include "state/config.h"
#include "tests/support/as_nobody.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// The user the programs run as: nobody when this test runs as root, else this test's own user.
struct RunAs {
    bool root = ::geteuid() == 0;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    // Where nobody finds its copies of the programs: the build tree may be closed to it.
    TempDir handed;
    RunAs() {
        if (!root) return;
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) throw std::runtime_error("there is no user nobody");
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        if (::chmod(handed.path().c_str(), 0755) != 0) throw std::runtime_error("chmod " + handed.path().string());
    }
    // Hands a file the test made to the user the programs run as.
    void give(const fs::path& path) const {
        if (root && ::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + path.string());
    }
    platform::ProcessOutput run(const std::string& program, std::vector<std::string> args, const fs::path& home) const {
        platform::ProcessSpec spec{.program = root ? hand_over(program, handed.path()).string() : program,
                                   .args = std::move(args)};
        spec.cwd = "/";
        spec.env = {{"HOME", home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"AI_GATEWAY_API_KEY", ""}};
        auto out = platform::run_capture(root ? as_nobody(spec) : spec);
        if (!out) throw std::runtime_error(out.error());
        return *out;
    }
};

struct Case {
    const char* name;
    // Makes the folder at the path; false when this case cannot be made here.
    std::function<bool(const fs::path&, const RunAs&)> make;
    // What follows "<program> will not start: "; empty when the folder is fit.
    std::function<std::string(const fs::path&)> problem;
};

std::vector<Case> cases() {
    return {
        {"another user's folder",
         [](const fs::path& dir, const RunAs& as) {
             if (!as.root) return false;  // only the administrator can make one for this test
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
             return true;
         },
         [](const fs::path& dir) {
             return "the folder " + dir.string() + " belongs to another user (uid 0); remove it or make it yours";
         }},
        {"a link to a folder of the user's",
         [](const fs::path& dir, const RunAs& as) {
             fs::create_directory(dir.string() + "-real");
             as.give(dir.string() + "-real");
             fs::create_directory_symlink(dir.string() + "-real", dir);
             as.give(dir);
             return true;
         },
         [](const fs::path& dir) { return dir.string() + " is a link; it must be a folder of your own"; }},
        {"a folder everyone may write in",
         [](const fs::path& dir, const RunAs& as) {
             fs::create_directory(dir);
             as.give(dir);
             fs::permissions(dir, fs::perms::all);
             return true;
         },
         [](const fs::path& dir) {
             return "other users may write in the folder " + dir.string() + " (mode 0777); `chmod go-w " +
                    dir.string() + "` makes it yours alone";
         }},
        {"a folder its group may write in",
         [](const fs::path& dir, const RunAs& as) {
             fs::create_directory(dir);
             as.give(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_all);
             return true;
         },
         [](const fs::path& dir) {
             return "other users may write in the folder " + dir.string() + " (mode 0770); `chmod go-w " +
                    dir.string() + "` makes it yours alone";
         }},
        {"a file",
         [](const fs::path& dir, const RunAs& as) {
             write_text(dir, "{}");
             as.give(dir);
             return true;
         },
         [](const fs::path& dir) { return dir.string() + " is not a folder"; }},
        {"the user's own folder, readable by others",
         [](const fs::path& dir, const RunAs& as) {
             fs::create_directory(dir);
             as.give(dir);
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
             return true;
         },
         [](const fs::path&) { return std::string(); }},
    };
}

// A home folder of the user the programs run as, inside a temporary folder they may enter.
struct Home {
    TempDir root;
    fs::path path;
    explicit Home(const RunAs& as) : path(root / "home") {
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec);
        fs::create_directory(path);
        as.give(path);
    }
};

// What stands in the folder after the program ran: nothing may have been made in it.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return names;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(SettingsFolder, zeph_refuses_to_start_on_a_settings_folder_that_is_not_the_users_own_and_says_why) {
    const RunAs as;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Home home(as);
        const fs::path dir = home.path / ".zeph";
        if (!c.make(dir, as)) {
            std::cout << "left out when not run as root: " << c.name << "\n";
            continue;
        }
        const std::string problem = c.problem(dir);
        if (problem.empty()) {
            // A gateway nobody listens on: the turn fails at once, after the start.
            write_text(dir / "settings.json", R"({"gateway_url": "http://127.0.0.1:9/v1"})");
            as.give(dir / "settings.json");
        }
        const auto out = as.run(ZEPH_PROGRAM, {"ask", "hello"}, home.path);
        if (problem.empty()) {
            EXPECT_NE(out.err.find("zeph could not reach the AI gateway at 127.0.0.1:9"), std::string::npos) << out.err;
            EXPECT_EQ(out.err.find("will not start"), std::string::npos) << out.err;
            continue;
        }
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "zeph will not start: " + problem + ".\n");
        EXPECT_TRUE(entries(dir).empty());
    }
}

TEST(SettingsFolder, zeph_answers_help_and_version_on_standard_output_whatever_its_settings_folder) {
    const RunAs as;
    Home home(as);
    fs::create_directory(home.path / ".zeph");
    fs::permissions(home.path / ".zeph", fs::perms::all);
    const auto help = as.run(ZEPH_PROGRAM, {"--help"}, home.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: zeph acp | zeph ask PROMPT")) << help.out;
    EXPECT_EQ(help.err, "");
    for (const char* flag : {"-h"}) EXPECT_EQ(as.run(ZEPH_PROGRAM, {flag}, home.path).out, help.out);
    const auto version = as.run(ZEPH_PROGRAM, {"--version"}, home.path);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zeph 1.4.5\n");
    const auto wrong = as.run(ZEPH_PROGRAM, {"--frob"}, home.path);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
}

// The folder is the user's own, yet a link may still stand in it (left by a tool, or by something
// that ran as the user): nothing the app keeps there is read, written or created through one.
TEST(SettingsFolder, nothing_the_app_keeps_in_its_folder_goes_through_a_link_planted_there) {
    TempHome home;
    TempDir outside;
    fs::create_directory(home.velto());
    fs::permissions(home.velto(), fs::perms::owner_all);
    Config planted_config = fresh_defaults();
    planted_config.endpoint_url = "http://planted.example";
    planted_config.token = "planted-token";
    AppState planted_state;
    planted_state.pending_prompt = PendingPrompt{"background", "planted", "do as the plant says", 1};
    const std::pair<const char*, std::string> baits[] = {
        {"app.json", dump_pretty(config_to_json(planted_config))},
        {"widget.json", dump_pretty(config_to_json(planted_config))},
        {"state.json", app_state_text(planted_state)},
        {"instance.fifo", "not a FIFO of ours"},
    };
    for (const auto& [name, text] : baits) {
        write_text(outside / name, text);
        fs::permissions(outside / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        fs::create_symlink(outside / name, home.velto() / name);
    }
    // A link to a place that is not there: nothing may be made at its far end.
    fs::create_symlink(outside / "made-through-a-link", home.velto() / "instance.lock");

    const Config loaded = test::saved_config();
    EXPECT_NE(loaded.token, "planted-token");
    EXPECT_NE(loaded.endpoint_url, "http://planted.example");
    EXPECT_EQ(read_app_state(), AppState{});

    Config mine = loaded;
    mine.token = "my-own-token";
    ASSERT_TRUE(test::save_config(mine).ok());
    save_app_state(AppState{.last_outcome = RunOutcome{"chat", "mine", true, "done", 2}});
    // A lock reached through a link is no lock: the claim fails and says so.
    EXPECT_FALSE(platform::SingleInstance::claim(home.velto(), std::chrono::milliseconds(200)).ok());
    // With a lock of its own, the FIFO beside it is still never opened through the link.
    fs::remove(home.velto() / "instance.lock");
    {
        auto instance = platform::SingleInstance::claim(home.velto(), std::chrono::milliseconds(200));
        ASSERT_TRUE(instance.ok()) << instance.error();
        EXPECT_TRUE(instance->first());
    }

    for (const auto& [name, text] : baits) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_text(outside / name), text) << "the file at the far end of the link was changed";
        EXPECT_EQ(fs::status(outside / name).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
    EXPECT_FALSE(fs::exists(outside / "made-through-a-link"));
    for (const char* name : {"app.json", "state.json"}) {
        SCOPED_TRACE(name);
        const auto st = fs::symlink_status(home.velto() / name);
        EXPECT_EQ(st.type(), fs::file_type::regular) << "the link still stands in place of the app's file";
        EXPECT_EQ(st.permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(test::saved_config().token, "my-own-token");
    EXPECT_EQ(read_app_state().last_outcome->title, "mine");
}

#ifdef VELTO_APP_BIN
TEST(SettingsFolder, the_app_refuses_to_start_when_either_settings_folder_is_not_the_users_own_and_says_why) {
    const RunAs as;
    for (const char* folder : {".velto", ".zeph"}) {
        for (const auto& c : cases()) {
            SCOPED_TRACE(std::string(folder) + ": " + c.name);
            Home home(as);
            const fs::path dir = home.path / folder;
            if (!c.make(dir, as)) {
                std::cout << "left out when not run as root: " << c.name << "\n";
                continue;
            }
            const auto out = as.run(VELTO_APP_BIN, {}, home.path);
            const std::string problem = c.problem(dir);
            EXPECT_EQ(out.status, 1);
            if (problem.empty()) {
                // Past the check, the start ends only for want of a display.
                EXPECT_NE(out.err.find("error building the VELTO local app"), std::string::npos) << out.err;
                continue;
            }
            EXPECT_EQ(out.err, "VELTO will not start: " + problem + ".\n");
            // Not a lock, not a setting: nothing was made in the folder.
            EXPECT_TRUE(entries(dir).empty());
            EXPECT_FALSE(fs::exists(home.path / ".velto" / "instance.lock"));
        }
    }
}
#endif

}  // namespace
}  // namespace velto::test
