// Releases from end to end: the operator's release command signs builds into a releases folder, the
// real velto-server serves it, and the app's update check installs (or refuses) what it offers; a
// new version that does not start is rolled back to the one that ran before.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/json.h"
#include "core/shared_state.h"
#include "platform/process.h"
#include "tests/support/read_line.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/update/signing_key.h"
#include "update/start_check.h"
#include "update/update_check.h"
#include "update/update_files.h"

using namespace velto;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Three helpers play the parts. OperatorKey makes a key pair, FeedServer publishes builds signed
// with it and serves them, and Machine is an install folder whose update settings point at that
// server. The order matters: publish, alter the feed if the case needs it, call start(), and only
// then build the Machine, because its constructor copies the server's address. check() leaves a
// good release waiting in the stage folder, and run_version_on_trial() then either installs it or
// rolls it back. The tests judge the result by file contents, the sorted folder listing, the
// status lines and the restart count.
const std::string kPlatform = "linux-x86_64";
// Builds are small scripts, so a started one really runs.
const std::string kOldApp = "#!/bin/sh\n# velto 1.4.5\nexit 0\n";
const std::string kOldZeph = "#!/bin/sh\n# zeph 1.4.5\nexit 0\n";
// A build that shows it started the way the app does when it runs on trial from its stage folder.
std::string confirming_app(const std::string& version) {
    return "#!/bin/sh\n# velto " + version +
           "\ncase \"$0\" in */.velto.update/velto) : > \"${0%/*}/started\" ;; esac\n";
}
// Exits with an error and leaves no "started" file, so its trial has to fail.
const std::string kCrashingApp = "#!/bin/sh\n# velto that dies at once\nexit 1\n";
const std::string kNewZeph = "#!/bin/sh\n# zeph 1.4.6\nexit 0\n";

// A program that cannot be run fails the test without ending it, and the status of -1 then also
// fails a caller that compares with 0.
platform::ProcessOutput run(const std::string& program, std::vector<std::string> args) {
    auto out = platform::run_capture({.program = program, .args = std::move(args)});
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : platform::ProcessOutput{-1, "", ""};
}

platform::ProcessOutput server_cli(std::vector<std::string> args) { return run(VELTO_SERVER_BIN, std::move(args)); }

// An operator's signing key made with the release command.
struct OperatorKey {
    test::TempDir dir;
    std::string public_key;  // base64 of the public key file, the app's build setting

    // keygen prints the public key on its first output line, so the text up to the first newline
    // is kept. The checks in this constructor are EXPECT because ASSERT returns from its function,
    // which a constructor does not allow.
    OperatorKey() {
        const auto made = server_cli({"release", "keygen", "--key", path().string()});
        EXPECT_EQ(made.status, 0) << made.err;
        public_key = made.out.substr(0, made.out.find('\n'));
    }
    fs::path path() const { return dir / "release.key"; }
    fs::path public_path() const { return dir / "release.key.pub"; }
};

// The team server's data folder with its releases folder, and the server serving it.
struct FeedServer {
    // Declared before the process, so it is destroyed after it: the destructor kills the server
    // first and the folder is removed last.
    test::TempDir data;
    std::optional<platform::Process> serving;
    std::string base_url;
    // The feed as it was after an older release, for replaying it.
    Json feed_of_1_4_4;

    FeedServer() { EXPECT_EQ(server_cli({"init", "--data", data.path().string()}).status, 0); }
    // A test that only publishes never calls start(), and then there is no process to kill.
    ~FeedServer() {
        if (serving) (void)serving->kill();
    }
    fs::path releases() const { return data / "releases"; }

    // Returns the command's output instead of checking it, since some tests expect a refusal. The
    // key is passed in, so one server can receive releases signed by different operators.
    platform::ProcessOutput publish(const OperatorKey& key, const std::string& version, const std::string& app,
                                    std::optional<std::string> zeph = std::nullopt) {
        test::write_text(data / ("app-" + version), app);
        std::vector<std::string> args{"release",
                                      "publish",
                                      (data / ("app-" + version)).string(),
                                      "--version",
                                      version,
                                      "--key",
                                      key.path().string(),
                                      "--platform",
                                      kPlatform,
                                      "--data",
                                      data.path().string()};
        // Without zeph the release carries the app alone.
        if (zeph) {
            test::write_text(data / ("zeph-" + version), *zeph);
            args.insert(args.end(), {"--zeph", (data / ("zeph-" + version)).string()});
        }
        return server_cli(args);
    }

    // Port 0 lets the system pick a free port, so the address is known only from the server's
    // first line. From "listening on ADDRESS" the part after the prefix becomes base_url, which
    // stays empty until then.
    void start() {
        auto proc =
            platform::Process::start({.program = VELTO_SERVER_BIN,
                                      .args = {"serve", "--data", data.path().string(), "--port", "0", "--quiet"},
                                      .out = platform::Stdio::Pipe});
        ASSERT_TRUE(proc) << proc.error();
        serving.emplace(std::move(*proc));
        auto out = serving->take_stdout();
        const std::string line = test::read_line(out.get(), 10s);
        ASSERT_TRUE(line.starts_with("listening on ")) << line;
        base_url = line.substr(std::string("listening on ").size());
    }

    // Text that does not parse gives a null Json.
    Json feed() const { return parse_json(test::read_text(releases() / "latest.json")).value_or(Json()); }
    // Rewrites the feed without signing anything, so a case can change what is offered while the
    // signatures stay as they were made.
    void set_feed(const Json& doc) const { test::write_text(releases() / "latest.json", dump_pretty(doc)); }
};

// One machine running 1.4.5 from an install folder of its own.
struct Machine {
    test::RecordingApp app;
    test::TempDir install;
    SharedState state{Config{}};
    UpdaterSettings settings;

    // The server must already be started, because base_url is copied here into both the config and
    // the feed address. Version 1.4.5 sits between the published 1.4.4 and 1.4.6, so just the
    // latter is an update.
    Machine(const FeedServer& server, const OperatorKey& key) {
        app.activity().log.drain_log_lines();
        app.activity().log.drain_events();
        put(exe(), kOldApp);
        put(zeph(), kOldZeph);
        state.config->with([&](Config& c) {
            c.endpoint_url = server.base_url;
            c.machine = "box";
        });
        settings = UpdaterSettings{.feed_url = server.base_url + "/latest.json",
                                   .public_key = key.public_key,
                                   .target = kPlatform,
                                   .current_version = "1.4.5",
                                   .install_path = exe(),
                                   .feed_limit = 5s,
                                   .download_limit = 5s};
    }
    // The builds are scripts, so they need the execute bit to be run.
    static void put(const fs::path& path, const std::string& text) {
        test::write_text(path, text);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    fs::path exe() const { return install / "velto"; }
    fs::path zeph() const { return install / "zeph"; }
    UpdateFiles files() const { return UpdateFiles::around(exe()); }

    void check() { run_update_check(app, state, settings); }
    // The text of the status events, in the order they were sent.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : app.events_named("velto-status")) out.push_back(text_or(e.payload, "line"));
        return out;
    }
    std::string last_line() const { return lines().empty() ? "" : lines().back(); }
    // Directory order is unspecified, so the names are sorted to compare with a fixed list. The
    // dot sorts before letters, which puts .velto.update first.
    std::vector<std::string> installed() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(install.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The exact listing also rules out leftovers of a refused update, such as a stage folder, a
    // journal or a .previous copy.
    void expect_untouched() const {
        EXPECT_EQ(test::read_text(exe()), kOldApp);
        EXPECT_EQ(test::read_text(zeph()), kOldZeph);
        EXPECT_EQ(installed(), (std::vector<std::string>{"velto", "zeph"}));
        EXPECT_EQ(app.restart_count(), 0);
    }
};

}  // namespace

TEST(Release, what_the_release_command_signs_verifies_with_minisign_itself) {
    OperatorKey key;
    FeedServer server;
    const auto published = server.publish(key, "1.4.6", confirming_app("1.4.6"), kNewZeph);
    ASSERT_EQ(published.status, 0) << published.err;
    for (const std::string program : {"velto", "zeph"}) {
        SCOPED_TRACE(program);
        const fs::path file = server.releases() / (program + "-1.4.6-" + kPlatform);
        // Checks with the minisign program rather than the project's own code, so a mistake shared
        // by its signing and verifying sides would still show.
        const auto verified = run("minisign", {"-V", "-p", key.public_path().string(), "-m", file.string(), "-x",
                                               file.string() + ".minisig"});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        // minisign prints the trusted comment of a signature it accepts. Its tab-separated
        // version, platform and program are the facts the app compares with the offer in the
        // refusal cases below.
        EXPECT_NE(verified.out.find("version:1.4.6\tplatform:" + kPlatform + "\tprogram:" + program), std::string::npos)
            << verified.out;
    }
    // The feed names both, relative to itself, with the signatures the app reads.
    const Json feed = server.feed();
    EXPECT_EQ(feed.value("version", ""), "1.4.6");
    const Json entry = feed["platforms"][kPlatform];
    EXPECT_EQ(entry.value("url", ""), "downloads/velto-1.4.6-" + kPlatform);
    EXPECT_EQ(entry["zeph"].value("url", ""), "downloads/zeph-1.4.6-" + kPlatform);
}

TEST(Release, a_key_made_by_minisign_signs_releases_too) {
    test::TempDir dir;
    // -W makes a key without a password, so neither minisign nor the release command has to ask
    // for one.
    const auto made = run("minisign", {"-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    test::write_text(dir / "app", "build");
    // Uses --releases to name the releases folder itself, where publish() passes the server's data
    // folder with --data.
    const auto published =
        server_cli({"release", "publish", (dir / "app").string(), "--version", "2.0.0", "--key",
                    (dir / "k.key").string(), "--platform", kPlatform, "--releases", (dir / "releases").string()});
    ASSERT_EQ(published.status, 0) << published.err;
    const fs::path file = dir / "releases" / ("velto-2.0.0-" + kPlatform);
    EXPECT_EQ(
        run("minisign", {"-V", "-p", (dir / "k.pub").string(), "-m", file.string(), "-x", file.string() + ".minisig"})
            .status,
        0);
}

TEST(Release, the_feed_only_moves_forward) {
    OperatorKey key;
    FeedServer server;
    ASSERT_EQ(server.publish(key, "1.4.6", "a").status, 0);
    // The same version, an older one, and a pre-release, which sorts before its final version:
    // 1.4.6-rc.1 comes before 1.4.6.
    for (const char* version : {"1.4.6", "1.4.5", "1.4.6-rc.1"}) {
        const auto refused = server.publish(key, version, "b");
        EXPECT_EQ(refused.status, 1) << version;
        EXPECT_NE(refused.err.find("is not newer than the published 1.4.6"), std::string::npos) << refused.err;
    }
    // The three refusals left the feed as it was, and a newer version is still accepted after
    // them.
    EXPECT_EQ(server.feed().value("version", ""), "1.4.6");
    EXPECT_EQ(server.publish(key, "1.5.0", "c").status, 0);
    EXPECT_EQ(server.feed().value("version", ""), "1.5.0");
}

TEST(Release, the_app_installs_only_what_the_operator_published_for_the_offered_version) {
    struct Case {
        const char* name;
        // Arranges the releases folder after 1.4.4 and then 1.4.6 were published.
        std::function<void(FeedServer&, const OperatorKey&)> tamper;
        // Empty: installed. Otherwise the failure line starts with "update failed: " and this.
        std::string refusal;
    };
    const Case cases[] = {
        {"the release as published", [](FeedServer&, const OperatorKey&) {}, ""},
        {"an older signed build replayed as the newest",
         [](FeedServer& s, const OperatorKey&) {
             // The old build and its signature belong together and the key is right, so the bytes
             // verify. Only the signed version, 1.4.4, disagrees with the 1.4.6 that the feed
             // still offers.
             Json feed = s.feed();
             Json& entry = feed["platforms"][kPlatform];
             entry["url"] = "downloads/velto-1.4.4-" + kPlatform;
             entry["signature"] = s.feed_of_1_4_4["platforms"][kPlatform]["signature"];
             entry.erase("zeph");
             s.set_feed(feed);
         },
         "the signature is for version 1.4.4, not 1.4.6"},
        {"a signature whose trusted comment names no version",
         [](FeedServer& s, const OperatorKey& key) {
             // Signs the real build again with the operator's own key, but -t sets a trusted
             // comment without a version. The signature itself is valid, so the refusal has to
             // come from the comment.
             const fs::path build = s.releases() / ("velto-1.4.6-" + kPlatform);
             const auto signed_again = run("minisign", {"-S", "-s", key.path().string(), "-m", build.string(), "-x",
                                                        (s.data / "plain.minisig").string(), "-t", "velto for linux"});
             ASSERT_EQ(signed_again.status, 0) << signed_again.err;
             Json feed = s.feed();
             // The feed holds the whole signature file as base64, not just a line of it.
             feed["platforms"][kPlatform]["signature"] = test::base64(test::read_text(s.data / "plain.minisig"));
             s.set_feed(feed);
         },
         "the signature does not name the version it is for"},
        {"a release signed with another key",
         [](FeedServer& s, const OperatorKey&) {
             // The other operator publishes the same version for the same platform into a sibling
             // folder, releases-other. Build and signature are then both swapped in, so they match
             // each other and only the key is wrong.
             OperatorKey other;
             test::TempDir elsewhere;
             test::write_text(elsewhere / "app", "an impostor");
             ASSERT_EQ(server_cli({"release", "publish", (elsewhere / "app").string(), "--version", "1.4.6", "--key",
                                   other.path().string(), "--platform", kPlatform, "--releases",
                                   s.releases().string() + "-other"})
                           .status,
                       0);
             fs::copy_file(s.releases().string() + "-other/velto-1.4.6-" + kPlatform,
                           s.releases() / ("velto-1.4.6-" + kPlatform), fs::copy_options::overwrite_existing);
             Json feed = s.feed();
             feed["platforms"][kPlatform]["signature"] =
                 parse_json(test::read_text(s.releases().string() + "-other/latest.json"))
                     .value()["platforms"][kPlatform]["signature"];
             s.set_feed(feed);
         },
         "the update is signed by another key"},
        {"a download cut short on the server",
         [](FeedServer& s, const OperatorKey&) {
             const fs::path build = s.releases() / ("velto-1.4.6-" + kPlatform);
             // The feed keeps the signature of the whole build, which half of its bytes cannot
             // match.
             const std::string whole = test::read_text(build);
             test::write_text(build, whole.substr(0, whole.size() / 2));
         },
         "the update's signature does not match the download"},
        {"zeph's signature given to the app",
         [](FeedServer& s, const OperatorKey&) {
             // Version, platform and key are all right here, and the download matches its
             // signature. Only the signed program name tells zeph from the app.
             Json feed = s.feed();
             Json& entry = feed["platforms"][kPlatform];
             entry["url"] = entry["zeph"]["url"];
             entry["signature"] = entry["zeph"]["signature"];
             s.set_feed(feed);
         },
         "the signature is for zeph, not velto"},
        {"a build for another platform",
         [](FeedServer& s, const OperatorKey& key) {
             // 1.4.6 is already out for linux-x86_64, yet publishing it for linux-aarch64 must
             // succeed: the rule that a release be newer does not hold one platform to another's
             // version.
             test::write_text(s.data / "arm", "arm build");
             ASSERT_EQ(
                 server_cli({"release", "publish", (s.data / "arm").string(), "--version", "1.4.6", "--key",
                             key.path().string(), "--platform", "linux-aarch64", "--data", s.data.path().string()})
                     .status,
                 0);
             Json feed = s.feed();
             // Puts the whole aarch64 entry under this machine's platform, so its address and
             // signature still agree with each other.
             feed["platforms"][kPlatform] = feed["platforms"]["linux-aarch64"];
             s.set_feed(feed);
         },
         "the signature is for linux-aarch64, not linux-x86_64"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorKey key;
        FeedServer server;
        ASSERT_EQ(server.publish(key, "1.4.4", "#!/bin/sh\n# velto 1.4.4\n").status, 0);
        // Saved now because publishing 1.4.6 replaces the platform's entry, and the replay case
        // needs the old signature.
        server.feed_of_1_4_4 = server.feed();
        ASSERT_EQ(server.publish(key, "1.4.6", confirming_app("1.4.6"), kNewZeph).status, 0);
        c.tamper(server, key);
        server.start();
        Machine machine(server, key);
        machine.check();
        if (c.refusal.empty()) {
            EXPECT_EQ(machine.lines(), std::vector<std::string>{"updating to v1.4.6 — one moment"});
            // Both wait in the stage folder for the restart's trial; the installed pair stays.
            EXPECT_EQ(test::read_text(machine.files().stage_app()), confirming_app("1.4.6"));
            EXPECT_EQ(test::read_text(machine.files().stage_zeph()), kNewZeph);
            EXPECT_EQ(test::read_text(machine.exe()), kOldApp);
            EXPECT_EQ(test::read_text(machine.zeph()), kOldZeph);
            // After check() the new pair is only staged: the journal and the .previous copies are
            // written, but the swap waits for the trial.
            EXPECT_EQ(machine.installed(), (std::vector<std::string>{".velto.update", "velto", "velto.previous",
                                                                     "velto.update-journal", "zeph", "zeph.previous"}));
            EXPECT_EQ(test::read_text(machine.exe().string() + ".previous"), kOldApp);
            EXPECT_EQ(machine.app.restart_count(), 1);
        } else {
            // Compares the start of the line, so more detail may follow the reason.
            EXPECT_TRUE(machine.last_line().starts_with("update failed: " + c.refusal)) << machine.last_line();
            machine.expect_untouched();
        }
    }
}

TEST(Release, a_new_version_that_starts_ends_its_trial_and_one_that_dies_is_rolled_back) {
    struct Case {
        const char* name;
        std::string new_app;
        TrialOutcome outcome;
    };
    // The three ways a trial can go: the "started" file appears, the process ends without it, or
    // the process lives on without it. The last one sleeps 30 seconds, well past the 2 second
    // start limit used below.
    const Case cases[] = {
        {"a version that starts", confirming_app("1.4.6"), TrialOutcome::Started},
        {"a version that exits at once", kCrashingApp, TrialOutcome::RolledBack},
        {"a version that never shows it started", "#!/bin/sh\nexec sleep 30\n", TrialOutcome::RolledBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorKey key;
        FeedServer server;
        ASSERT_EQ(server.publish(key, "1.4.6", c.new_app, kNewZeph).status, 0);
        server.start();
        Machine machine(server, key);
        machine.check();
        // The trial needs a staged release, and the restart request shows that check() got that
        // far.
        ASSERT_EQ(machine.app.restart_count(), 1) << machine.last_line();

        // The old process restarts the app: it starts the new version and watches it.
        auto trial = run_version_on_trial(machine.files(), {}, {.start_limit = 2s, .poll = 10ms});
        ASSERT_TRUE(trial) << trial.error();
        EXPECT_EQ(*trial, c.outcome);
        if (c.outcome == TrialOutcome::Started) {
            EXPECT_EQ(test::read_text(machine.exe()), c.new_app);
            EXPECT_EQ(test::read_text(machine.zeph()), kNewZeph);
            // The new pair has taken the installed names, and the stage folder and journal are
            // gone. The .previous copies stay.
            EXPECT_EQ(machine.installed(),
                      (std::vector<std::string>{"velto", "velto.previous", "zeph", "zeph.previous"}));
            continue;
        }
        // The installed programs were never touched; the new ones are gone, and what failed is noted.
        EXPECT_EQ(test::read_text(machine.exe()), kOldApp);
        EXPECT_EQ(test::read_text(machine.zeph()), kOldZeph);
        EXPECT_EQ(machine.installed(), (std::vector<std::string>{"velto", "velto.previous", "velto.update-failed",
                                                                 "velto.update-note", "zeph", "zeph.previous"}));

        // The build that goes on says so once its window is up, and does not fetch the same build again.
        const std::string line = "update failed: the new version did not start — kept v1.4.5";
        // The note is handed out once: the first call returns it and the second finds nothing, so
        // the user is not told again at each start.
        EXPECT_EQ(confirm_started(machine.exe(), "1.4.5"), (UpdateNote{line, "err"}));
        EXPECT_EQ(confirm_started(machine.exe(), "1.4.5"), std::nullopt);
        // A fresh install folder given only the record of the failed build. The server still
        // offers that same 1.4.6, so the record alone must stop the update, with the failure line
        // as the sole status and no restart.
        Machine again(server, key);
        fs::copy_file(machine.files().failed, again.files().failed);
        again.check();
        EXPECT_EQ(again.lines(), std::vector<std::string>{line});
        EXPECT_EQ(again.app.restart_count(), 0);
    }
}

TEST(Release, a_zeph_brought_by_a_release_that_does_not_start_never_lands_beside_the_app) {
    OperatorKey key;
    FeedServer server;
    ASSERT_EQ(server.publish(key, "1.4.6", kCrashingApp, kNewZeph).status, 0);
    server.start();
    Machine machine(server, key);
    // This machine has the app but no zeph, so the release would add one instead of replacing it.
    fs::remove(machine.zeph());
    machine.check();
    EXPECT_EQ(test::read_text(machine.files().stage_zeph()), kNewZeph);
    // With no zeph installed there is nothing to copy, so zeph.previous is absent, and the new
    // zeph exists only in the stage folder.
    EXPECT_EQ(machine.installed(),
              (std::vector<std::string>{".velto.update", "velto", "velto.previous", "velto.update-journal"}));

    auto trial = run_version_on_trial(machine.files(), {}, {.start_limit = 2s, .poll = 10ms});
    ASSERT_TRUE(trial) << trial.error();
    EXPECT_EQ(*trial, TrialOutcome::RolledBack);
    EXPECT_EQ(test::read_text(machine.exe()), kOldApp);
    // No zeph in the list: the rollback dropped the staged one along with the app it came with, so
    // the old app is not left beside a newer zeph.
    EXPECT_EQ(machine.installed(),
              (std::vector<std::string>{"velto", "velto.previous", "velto.update-failed", "velto.update-note"}));
}
