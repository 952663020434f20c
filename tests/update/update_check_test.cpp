/*
 * Runs whole update checks against a local test server and a real minisign key, then looks at what
 * the user was told, what reached the install folder and what was requested. A Scene holds
 * everything one check needs; a test sets up its routes and settings first, calls run(), and only
 * then reads the results. A good update passes from feed to signature to download to the stage
 * folder, then ships the log and restarts the app. A refused one must leave the folder as the
 * Scene's constructor made it.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "core/shared_state.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/as_nobody.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/update/signing_key.h"
#include "update/update_check.h"

using namespace velto;
using namespace std::chrono_literals;
using test::Reply;
using test::SigFormat;
using test::SigningKey;
namespace fs = std::filesystem;

namespace {

const std::string kOldBuild = "old build 1.4.5\n";
const std::string kBuildPath = "/builds/velto-1.4.6";

// The bytes repeat every 256 positions, starting 7, 138, 13. Since 131 is odd, each full period
// holds every byte value once, so NULs and newlines are among them and a download handled as text
// would not compare equal.
std::string make_build(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    return bytes;
}

// The defaulted comparison lets whole status lists be checked at once, which also catches an extra
// or a missing status. The stream operator below makes a failed comparison readable.
struct Status3 {
    std::string state, line, severity;
    bool operator==(const Status3&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Status3& s) {
    return os << s.state << " | " << s.line << " | " << s.severity;
}

// One machine running build 1.4.5 from a temporary install folder, a feed and its builds served
// by the test server, and the key the build trusts.
struct Scene {
    // Members are built in this order, so the key, the folder and the server exist before the
    // constructor's body derives the settings from them.
    test::TestServer server;
    test::RecordingApp app;
    test::TempDir install;
    SigningKey key;
    SharedState state{Config{}};
    UpdaterSettings settings;
    const std::string build = make_build(5000);

    Scene() {
        // Whatever is queued so far is thrown away, because the install test expects the shipped
        // log to hold exactly one event, the one from the check.
        app.activity().log.drain_log_lines();
        app.activity().log.drain_events();
        test::write_text(exe(), kOldBuild);
        // Set explicitly, so the mode does not depend on the umask; the tests later expect exactly
        // 0755.
        EXPECT_EQ(::chmod(exe().c_str(), 0755), 0);
        // The log goes to the same server as the feed, so its requests can be counted and ordered
        // along with the others.
        state.config->with([&](Config& c) {
            c.endpoint_url = server.base_url();
            c.machine = "box";
        });
        server.route("POST", "/log", test::json_reply(Json{{"ok", true}}));
        // The limit of 64 << 10 is 65536 bytes: the 5000-byte build fits, and the 102400-byte one
        // of the oversized case does not. The 3s limits keep a stuck request from holding up the
        // test run.
        settings = UpdaterSettings{.feed_url = server.base_url() + "/latest.json",
                                   .public_key = key.public_key(),
                                   .target = "linux-x86_64",
                                   .current_version = "1.4.5",
                                   .install_path = exe(),
                                   .max_download_bytes = 64 << 10,
                                   .feed_limit = 3s,
                                   .download_limit = 3s};
    }

    fs::path exe() const { return install / "velto"; }
    fs::path staged() const { return install / ".velto.update" / "velto"; }
    std::string build_url() const { return server.base_url() + kBuildPath; }

    // Both platforms share one entry, so a test can erase or damage the linux-x86_64 one and still
    // leave a feed that offers a build to somebody else.
    static Json feed(const std::string& version, const std::string& url, const std::string& signature) {
        const Json entry{{"url", url}, {"signature", signature}};
        return Json{{"version", version},
                    {"notes", "Faster rounds"},
                    {"pub_date", "2024-05-01T10:00:00Z"},
                    {"platforms", {{"linux-x86_64", entry}, {"darwin-aarch64", entry}}}};
    }
    void serve_feed(const Json& doc) { server.route("GET", "/latest.json", test::json_reply(doc)); }
    void serve_build(const std::string& bytes) {
        server.route("GET", kBuildPath, Reply{.body = bytes, .content_type = "application/octet-stream"});
    }
    // A signed 1.4.6 offered and served as it should be.
    void serve_good_update() {
        // The signature covers the build's bytes, and its trusted comment names the same version
        // as the feed. Both must agree for the update to go through.
        serve_build(build);
        serve_feed(feed("1.4.6", build_url(), key.sign(build, "version:1.4.6")));
    }

    // The settings are read only here, so a test may change them at any point between making the
    // Scene and this call.
    void run() { run_update_check(app, state, settings); }

    std::vector<Status3> statuses() const {
        std::vector<Status3> out;
        for (const auto& e : app.events_named("velto-status"))
            out.push_back({text_or(e.payload, "state"), text_or(e.payload, "line"), text_or(e.payload, "severity")});
        return out;
    }
    std::size_t requests_to(const std::string& target) const {
        std::size_t n = 0;
        // The comparison counts as 0 or 1. Only the exact target is counted, so a path with a
        // query string would not match.
        for (const auto& r : server.requests()) n += r.target == target;
        return n;
    }
    std::vector<std::string> installed_files() const {
        std::vector<std::string> names;
        // Only the top level is listed: the stage folder shows up as one name and its contents do
        // not. The sort is needed because a directory iterator promises no order.
        for (const auto& e : fs::directory_iterator(install.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    mode_t exe_mode() const {
        struct stat st {};
        EXPECT_EQ(::stat(exe().c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits together with setuid, setgid
        // and sticky, so gaining one of those would show up too.
        return st.st_mode & 07777;
    }

    // Nothing was installed, shipped or restarted.
    void expect_untouched() const {
        // Contents, mode and folder listing are checked separately: a leftover stage folder or
        // journal would pass the first two and fail the third.
        EXPECT_EQ(test::read_text(exe()), kOldBuild);
        EXPECT_EQ(exe_mode(), 0755u);
        EXPECT_EQ(installed_files(), std::vector<std::string>{"velto"});
        EXPECT_EQ(app.restart_count(), 0);
        EXPECT_EQ(requests_to("/log"), 0u);
    }
};

// The version is shown with a single v whether or not the feed wrote one, so the same expected
// status serves for both spellings.
const Status3 kUpdating{"UPDATING", "updating to v1.4.6 — one moment", "ok"};
// The new build waits in its stage folder for the restart's trial; the installed one is kept too.
const std::vector<std::string> kStaged{".velto.update", "velto", "velto.previous", "velto.update-journal"};
const Status3 kLatest{"IDLE", "latest version (v1.4.5)", ""};

}  // namespace

TEST(UpdateCheck, a_feed_offering_no_newer_version_reports_the_latest_version_and_downloads_nothing) {
    // Equal, equal with a v, equal apart from build metadata, a pre-release of the running
    // version, and two older ones: none ranks above 1.4.5.
    const std::string versions[] = {"1.4.5", "v1.4.5", "1.4.5+rebuild", "1.4.5-rc.1", "1.4.4", "0.9.0"};
    for (const auto& version : versions) {
        SCOPED_TRACE(version);
        Scene s;
        s.serve_build(s.build);
        // The signature is valid but names no version. That does not matter here, as the check
        // must end at the version comparison, before the signature counts.
        s.serve_feed(Scene::feed(version, s.build_url(), s.key.sign(s.build)));
        s.run();
        EXPECT_EQ(s.statuses(), std::vector<Status3>{kLatest});
        EXPECT_EQ(s.requests_to(kBuildPath), 0u);
        s.expect_untouched();
    }
}

TEST(UpdateCheck, the_running_version_needs_no_build_for_this_machine_in_the_feed) {
    Scene s;
    // The version is compared before the platform is looked up. With a newer version, a feed
    // lacking this machine's build ends the check without any status, as the table of bad feeds
    // shows.
    s.serve_feed(Json{{"version", "1.4.5"}, {"platforms", Json::object()}});
    s.run();
    EXPECT_EQ(s.statuses(), std::vector<Status3>{kLatest});
}

TEST(UpdateCheck, a_newer_signed_build_is_installed_then_the_log_is_shipped_and_then_the_app_restarts) {
    Scene s;
    s.serve_good_update();
    // Starts at -1 so that a log that never arrives is not mistaken for one that arrived before
    // any restart, which stores 0.
    std::atomic<int> restarts_when_shipped{-1};
    s.server.route("POST", "/log", [&](const test::RecordedRequest&) {
        restarts_when_shipped = s.app.restart_count();
        // The restart must wait for the answer, however slow.
        return Reply{.body = R"({"ok":true})", .delay = 150ms};
    });

    s.run();

    EXPECT_EQ(s.statuses(), std::vector<Status3>{kUpdating});
    // The installed build is what starts until the new one has shown that it starts.
    EXPECT_EQ(test::read_text(s.exe()), kOldBuild);
    // Compared inside EXPECT_TRUE, so that a failure does not print 5000 binary bytes.
    EXPECT_TRUE(test::read_text(s.staged()) == s.build);
    EXPECT_EQ(s.exe_mode(), 0755u);
    EXPECT_EQ(s.installed_files(), kStaged);
    EXPECT_EQ(test::read_text(s.install / "velto.previous"), kOldBuild);
    // The count taken while the log request was being answered: 0 shows that the restart had not
    // happened yet, and the next line that it did happen afterwards, once.
    EXPECT_EQ(restarts_when_shipped.load(), 0);
    EXPECT_EQ(s.app.restart_count(), 1);

    auto shipped = s.server.wait_for_request(3);  // feed, build, log
    ASSERT_TRUE(shipped);
    EXPECT_EQ(shipped->target, "/log");
    const Json events = shipped->json().value("events", Json::array());
    // Indexing below needs one event; asserting the size stops the test before it reads past an
    // empty array.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("kind", ""), "log");
    // Only the end of the summary is compared, so whatever comes before the state is left open.
    EXPECT_TRUE(events[0].value("summary", "").ends_with(" UPDATING: updating to v1.4.6 — one moment"))
        << events[0].dump();
}

TEST(UpdateCheck, both_signature_formats_and_versions_written_with_or_without_a_v_are_accepted) {
    struct Case {
        const char* name;
        const char* feed_version;
        const char* comment;
        SigFormat format;
    };
    // A v may stand in the feed's version, in both places or in neither. Extra fields in the
    // trusted comment, such as program:velto, must not get in the way.
    const Case cases[] = {
        {"legacy format", "1.4.6", "version:1.4.6", SigFormat::Legacy},
        {"a comment naming this platform and the app", "1.4.6", "version:1.4.6 platform:linux-x86_64 program:velto",
         SigFormat::Prehashed},
        {"versions written with a v", "v1.4.6", "version:v1.4.6", SigFormat::Prehashed},
        {"only the feed's version with a v", "v1.4.6", "version:1.4.6", SigFormat::Prehashed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.serve_build(s.build);
        s.serve_feed(Scene::feed(c.feed_version, s.build_url(), s.key.sign(s.build, c.comment, c.format)));
        s.run();
        EXPECT_EQ(s.statuses(), std::vector<Status3>{kUpdating});
        EXPECT_TRUE(test::read_text(s.staged()) == s.build);
        EXPECT_EQ(s.app.restart_count(), 1);
    }
}

TEST(UpdateCheck, bad_feeds_and_bad_downloads_leave_the_running_executable_unchanged) {
    // `error` empty: the check ends without a word. Otherwise the failure line starts with
    // "update failed: " and this text.
    struct Case {
        const char* name;
        // Changes a Scene that is otherwise fit to run, after its constructor and before the
        // check. It takes the Scene as an argument because server addresses and signatures exist
        // only once that Scene does.
        std::function<void(Scene&)> setup;
        std::string error;
    };
    const std::string bad_sig = "the update's signature is not a minisign signature";
    const std::string mismatch = "the update's signature does not match the download";
    // The cases follow the check's own progress. Until a readable feed offers a newer version with
    // a signature for this platform, problems end it silently; from there on the user has seen the
    // updating status, so each failure must be reported.
    const Case cases[] = {
        {"no feed configured", [](Scene& s) { s.settings.feed_url.clear(); }, ""},
        {"no key configured", [](Scene& s) { s.settings.public_key.clear(); }, ""},
        {"an unreachable feed", [](Scene& s) { s.settings.feed_url = "http://127.0.0.1:1/latest.json"; }, ""},
        {"a feed over plain http from elsewhere",
         [](Scene& s) { s.settings.feed_url = "http://updates.velto.example/latest.json"; }, ""},
        {"a feed that answers 500 with a feed's body",
         [](Scene& s) {
             // The body is a complete feed for a newer version, so only the status code can be the
             // reason for ignoring it.
             s.server.route("GET", "/latest.json",
                            test::json_reply(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build)), 500));
         },
         ""},
        {"a feed that is not JSON",
         [](Scene& s) {
             s.server.route("GET", "/latest.json", Reply{.body = "<html>soon</html>", .content_type = "text/html"});
         },
         ""},
        {"a feed that is a JSON array", [](Scene& s) { s.serve_feed(Json::array({"1.4.6"})); }, ""},
        {"a feed cut off mid-answer",
         [](Scene& s) {
             Reply r = test::json_reply(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build)));
             // The feed would be acceptable if it arrived whole, so the check has to notice the
             // broken transfer itself.
             r.fault = Reply::Fault::CutBody;
             s.server.route("GET", "/latest.json", r);
         },
         ""},
        {"an oversized feed",
         [](Scene& s) {
             Json doc = Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build));
             // 2u << 20 is 2097152 characters, put in a field the other cases leave short.
             // Everything else in the feed is in order, which leaves its size as the only reason
             // to drop it.
             doc["notes"] = std::string(2u << 20, 'n');
             s.serve_feed(doc);
         },
         ""},
        {"a feed without this machine's build",
         [](Scene& s) {
             Json doc = Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build));
             // The darwin-aarch64 entry stays, so the check must not settle for another platform's
             // build.
             doc["platforms"].erase("linux-x86_64");
             s.serve_feed(doc);
         },
         ""},
        {"a feed whose build has no signature",
         [](Scene& s) {
             Json doc = Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build));
             doc["platforms"]["linux-x86_64"].erase("signature");
             s.serve_feed(doc);
         },
         ""},
        {"a malformed version", [](Scene& s) { s.serve_feed(Scene::feed("1.5", s.build_url(), s.key.sign(s.build))); },
         ""},
        {"a version that is a word",
         [](Scene& s) { s.serve_feed(Scene::feed("newest", s.build_url(), s.key.sign(s.build))); }, ""},
        {"a garbled signature",
         [](Scene& s) {
             s.serve_build(s.build);
             // Percent signs and spaces are outside the base64 alphabet, so this fails at
             // decoding. The next case decodes well but yields text that is no signature file;
             // both end in the same message.
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), "%%% not base64 %%%"));
         },
         bad_sig},
        {"a signature that is base64 of something else",
         [](Scene& s) {
             s.serve_build(s.build);
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), test::base64("trust me\n")));
         },
         bad_sig},
        {"a signature by another key",
         [](Scene& s) {
             // A second key pair, made in its own temporary folder. Build, version and comment are
             // all correct, so the key is the only difference.
             SigningKey other;
             s.serve_build(s.build);
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), other.sign(s.build, "version:1.4.6")));
         },
         "the update is signed by another key"},
        {"a tampered download",
         [](Scene& s) {
             std::string tampered = s.build;
             // Flips a single bit and keeps the length, so a check of the size alone would not
             // notice.
             tampered[1000] ^= 0x20;
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build, "version:1.4.6")));
             s.serve_build(tampered);
         },
         mismatch},
        {"a download served short",
         [](Scene& s) {
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build, "version:1.4.6")));
             // The server sends 2500 of the 5000 bytes as a finished answer. The transfer
             // succeeds, and the signature has to catch it; the next case breaks the transfer
             // instead and fails as a download error.
             s.serve_build(s.build.substr(0, s.build.size() / 2));
         },
         mismatch},
        {"a download cut off mid-answer",
         [](Scene& s) {
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build, "version:1.4.6")));
             s.server.route(
                 "GET", kBuildPath,
                 Reply{.body = s.build, .content_type = "application/octet-stream", .fault = Reply::Fault::CutBody});
         },
         "download: "},
        {"an oversized download",
         [](Scene& s) {
             // 100 << 10 is 102400 bytes, over the limit of 65536. The build is properly signed,
             // so nothing but the limit can stop it.
             const std::string big = make_build(100 << 10);
             s.serve_build(big);
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(big, "version:1.4.6")));
         },
         "download: the answer is larger than 65536 bytes"},
        {"a download over plain http from elsewhere",
         [](Scene& s) {
             s.serve_feed(Scene::feed("1.4.6", "http://updates.velto.example/velto-1.4.6",
                                      s.key.sign(s.build, "version:1.4.6")));
         },
         "download: the address is not HTTPS"},
        {"a download that is not found",
         [](Scene& s) { s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build, "version:1.4.6"))); },
         "download: the server answered 404 Not Found"},
        {"a download redirected to plain http",
         [](Scene& s) {
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build, "version:1.4.6")));
             // The redirect's destination serves the genuine build. If the redirect were followed,
             // the update would succeed and the case would fail, so this cannot pass by way of a
             // missing page.
             s.server.route("GET", "/builds/elsewhere",
                            Reply{.body = s.build, .content_type = "application/octet-stream"});
             s.server.route("GET", kBuildPath,
                            Reply{.status = 302,
                                  .content_type = "",
                                  .headers = {{"Location", s.server.base_url() + "/builds/elsewhere"}}});
         },
         "download: "},
        {"an older signed build offered as a newer one",
         [](Scene& s) {
             // The signature is genuine and matches the bytes served. Only the version in its
             // trusted comment, 1.4.4, gives away that the feed's 1.4.6 is untrue.
             s.serve_build(kOldBuild);
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(kOldBuild, "version:1.4.4")));
         },
         "the signature is for version 1.4.4, not 1.4.6"},
        {"minisign's own trusted comment, which names no version",
         [](Scene& s) {
             s.serve_build(s.build);
             // With no comment given, sign() leaves out minisign's -t option and the program
             // writes its own default text.
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build)));
         },
         "the signature does not name the version it is for"},
        {"a trusted comment without a version field",
         [](Scene& s) {
             s.serve_build(s.build);
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build, "velto for linux")));
         },
         "the signature does not name the version it is for"},
        {"a build signed for another platform",
         [](Scene& s) {
             s.serve_build(s.build);
             // The version matches, so the platform field alone decides. The field is optional:
             // serve_good_update signs without it and is accepted.
             s.serve_feed(
                 Scene::feed("1.4.6", s.build_url(), s.key.sign(s.build, "version:1.4.6 platform:darwin-aarch64")));
         },
         "the signature is for darwin-aarch64, not linux-x86_64"},
        {"a trusted comment rewritten to the offered version",
         [](Scene& s) {
             // Takes the signature file's text instead of its base64, so that the comment can be
             // edited before encoding. 13 is the length of "version:1.4.4". The signature over the
             // build still fits; the one minisign makes over the trusted comment no longer does.
             std::string sig = s.key.signature_file(kOldBuild, "version:1.4.4");
             sig.replace(sig.find("version:1.4.4"), 13, "version:1.4.6");
             s.serve_build(kOldBuild);
             s.serve_feed(Scene::feed("1.4.6", s.build_url(), test::base64(sig)));
         },
         "the signature's trusted comment is not signed by the update key"},
        {"a malformed key in the build",
         [](Scene& s) {
             s.serve_good_update();
             // It is valid base64 and has the two lines of a key file, but the second line decodes
             // to just two bytes, far too few for a key.
             s.settings.public_key = test::base64("untrusted comment: key\nRWQ=\n");
         },
         "the update key is not a minisign public key"},
        {"an install folder without the executable",
         [](Scene& s) {
             s.serve_good_update();
             // Only the setting moves. The executable stays in place, so expect_untouched() can
             // still inspect it.
             s.settings.install_path = s.install / "gone";
         },
         "cannot install over "},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Scene for each case gives it its own key, folder and request list, so nothing
        // left by one case can affect the next.
        Scene s;
        c.setup(s);
        s.run();
        if (c.error.empty()) {
            // An empty list also rules out the "latest version" status: a feed that could not be
            // used must not be reported as being up to date.
            EXPECT_EQ(s.statuses(), std::vector<Status3>{});
        } else {
            const auto seen = s.statuses();
            // The lines below index both entries, so a wrong count has to end the test here.
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0], kUpdating);
            EXPECT_EQ(seen[1].state, "IDLE");
            EXPECT_EQ(seen[1].severity, "err");
            // For the missing download the whole line reads "update failed: download: the server
            // answered 404 Not Found — kept v1.4.5". Matching only the start leaves room for
            // details after the expected text.
            EXPECT_TRUE(seen[1].line.starts_with("update failed: " + c.error)) << seen[1].line;
            // One sentence: what failed, and the version that goes on running.
            EXPECT_TRUE(seen[1].line.ends_with(" \u2014 kept v1.4.5")) << seen[1].line;
            // The user elsewhere hears of it too.
            EXPECT_EQ(s.app.notifications(),
                      std::vector<std::string>{"VELTO could not update itself: " + seen[1].line});
        }
        s.expect_untouched();
    }
}

TEST(UpdateCheck, nothing_is_downloaded_when_the_key_or_the_signature_cannot_be_read) {
    // One of the two is unreadable in each round and the other is good. The build is served both
    // times, so a download made too early would be counted.
    for (bool bad_key : {true, false}) {
        Scene s;
        s.serve_build(s.build);
        s.serve_feed(Scene::feed("1.4.6", s.build_url(), bad_key ? s.key.sign(s.build) : "garbled"));
        if (bad_key) s.settings.public_key = "garbled";
        s.run();
        EXPECT_EQ(s.requests_to(kBuildPath), 0u);
    }
}

TEST(UpdateCheck, two_overlapping_checks_each_install_a_whole_build_and_leave_no_stray_files) {
    Scene s;
    s.serve_good_update();
    // Both checks share the app, the state and the install folder. The join has to come before the
    // expectations, or files could still be changing while they are read.
    std::thread other([&] { s.run(); });
    s.run();
    other.join();
    EXPECT_TRUE(test::read_text(s.staged()) == s.build);
    EXPECT_EQ(test::read_text(s.exe()), kOldBuild);
    EXPECT_EQ(s.installed_files(), kStaged);
    // The second check must back up the old build again, not the new one. That holds because the
    // staged build has not replaced the executable yet.
    EXPECT_EQ(test::read_text(s.install / "velto.previous"), kOldBuild);
    // Each check finishes on its own and asks for its own restart; neither gives up because the
    // other is running.
    EXPECT_EQ(s.app.restart_count(), 2);
}

TEST(UpdateCheck, an_install_folder_this_user_cannot_change_fails_the_update_before_anything_is_downloaded) {
    // Root ignores permission bits, so for root the folder would stay writable and the update
    // would succeed.
    if (test::rerun_as_nobody_when_root()) return;
    Scene s;
    s.serve_good_update();
    ASSERT_EQ(::chmod(s.install.path().c_str(), 0555), 0);
    s.run();
    // Write permission comes back before anything is checked, since a failed assertion would
    // otherwise leave a folder whose files cannot be deleted.
    ASSERT_EQ(::chmod(s.install.path().c_str(), 0755), 0);
    EXPECT_EQ(s.statuses(), (std::vector<Status3>{kUpdating,
                                                  {"IDLE",
                                                   "update failed: cannot install into " + s.install.path().string() +
                                                       ": Permission denied (os error 13) \u2014 kept v1.4.5",
                                                   "err"}}));
    // The build was on offer, so zero requests shows that the folder is tried before the download
    // starts.
    EXPECT_EQ(s.requests_to(kBuildPath), 0u);
    s.expect_untouched();
}
