// The window shell's bridge and event channel, seen from the page in the real window.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/ui/webdriver/desktop_session.h"

namespace velto::test {
namespace {

// Gives each test a new home and a new session with the probe program, so neither opened links nor
// page state carry over between tests.
class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        // The default browser is a script that notes what it was asked to open.
        std::filesystem::create_directories(home_ / "bin");
        // Each call appends its arguments as one line to opened.txt in the home, which the link
        // test reads back.
        write_text(home_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$HOME/opened.txt\"\n");
        std::filesystem::permissions(home_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The folder with the script goes to the front of PATH, so it is found before an installed
        // xdg-open. The fallback covers a test run without any PATH.
        auto started = DesktopSession::start(
            VELTO_PROBE, home_.path(), {{"PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
        ASSERT_TRUE(started.ok()) << started.error();
        desktop_ = std::move(*started);
        // Waits until the page has built its root element, so a test's first script does not run
        // against an empty document.
        ASSERT_TRUE(desktop_->find("#app").ok());
    }

    // Runs a script that must hand its answer to done(). If it fails, the test is marked failed
    // but goes on with a null value, so callers that index the answer check its shape first.
    Json page(const std::string& script) {
        auto answer = desktop_->run_async(script);
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer ? *answer : Json();
    }

    // Declared before the session and so destroyed after it: the app has ended by the time its
    // home is removed.
    TempDir home_;
    std::unique_ptr<DesktopSession> desktop_;
};

// Three threads send 150 numbered events each. Events of different threads may mix freely, but
// within one thread the numbers must rise without a gap. The listener for another event pushes a
// word that would spoil the count.
TEST_F(Shell, events_reach_every_listener_in_the_order_each_thread_sent_them) {
    const Json got = page(R"JS(
      const seen = [], second = [];
      window.velto.listen('probe-event', (p) => seen.push(p));
      window.velto.listen('probe-event', (p) => second.push(p.n));
      window.velto.listen('other-event', () => seen.push('wrong'));
      window.velto.invoke('emit', { count: 150, threads: 3, text: 'quote " slash \\ line \u2028 </script> ✓' })
        .then(() => new Promise((r) => setTimeout(r, 300)))
        .then(() => done({ seen, second: second.length }));
    )JS");
    ASSERT_TRUE(got["seen"].is_array());
    ASSERT_EQ(got["seen"].size(), 450u);
    EXPECT_EQ(got["second"], 450);
    // Holds the number expected next from each thread. It is set from what arrived, so one gap is
    // reported once: after 0, 1, 3 the 3 fails and 4 is expected.
    std::vector<int> next(3, 0);
    for (const Json& p : got["seen"]) {
        ASSERT_TRUE(p.is_object()) << p;
        const int t = p["thread"];
        EXPECT_EQ(p["n"], next[t]) << "thread " << t << " out of order";
        next[t] = p["n"].get<int>() + 1;
        // The text holds what could break when it is placed in script source: a quote, a
        // backslash, the line separator U+2028 and a closing script tag.
        EXPECT_EQ(p["text"], "quote \" slash \\ line \u2028 </script> \u2713");
    }
}

TEST_F(Shell, an_unsubscribed_listener_hears_nothing_more_and_bad_text_arrives_replaced) {
    const Json got = page(R"JS(
      const seen = [];
      const off = window.velto.listen('probe-event', (p) => seen.push(p.n));
      window.velto.invoke('emit', { count: 2 })
        .then(() => new Promise((r) => setTimeout(r, 200)))
        .then(() => { off(); off(); return window.velto.invoke('emit', { count: 2 }); })
        .then(() => { window.velto.listen('probe-event', (p) => seen.push(p.text)); return window.velto.invoke('emit_raw'); })
        .then(() => new Promise((r) => setTimeout(r, 200)))
        .then(() => done(seen));
    )JS");
    // The first emit gives 0 and 1, and the second adds nothing because off() has run, twice
    // without harm. The raw text then arrives with a replacement character for each of its two bad
    // places.
    EXPECT_EQ(dump_compact(got), "[0,1,\"ok \uFFFD\uFFFD end\"]");
}

TEST_F(Shell, commands_run_apart_so_a_slow_one_does_not_hold_up_the_others) {
    const Json got = page(R"JS(
      const order = [];
      const slow = window.velto.invoke('slow', { ms: 1500 }).then((v) => order.push(v));
      const fast = window.velto.invoke('echo', { a: [1, 'two', null] }).then((v) => order.push(v));
      Promise.all([slow, fast]).then(() => done(order));
    )JS");
    // Answers are listed in the order they arrived. The slow call was sent first, so echo can only
    // come first if it did not wait behind it.
    EXPECT_EQ(dump_compact(got), R"([{"a":[1,"two",null]},"slow"])");
}

// Both outcomes are turned into plain values, because Promise.all would otherwise stop at the
// first refusal and lose the other answers.
TEST_F(Shell, a_command_beyond_what_the_workers_can_hold_is_refused_as_busy_and_the_rest_are_answered) {
    // The probe's executor has 6 workers and room for 64 more; 100 at once cannot all wait.
    const Json got = page(R"JS(
      const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e.message }));
      const all = [];
      for (let i = 0; i < 100; i++) all.push(outcome(window.velto.invoke('slow', { ms: 100 })));
      Promise.all(all)
        .then((seen) => outcome(window.velto.invoke('echo', { after: true })).then((later) => done({ seen, later })));
    )JS");
    std::size_t answered = 0;
    std::size_t refused = 0;
    for (const Json& one : got["seen"]) {
        if (one.contains("ok")) {
            EXPECT_EQ(one["ok"], "slow");
            ++answered;
        } else {
            EXPECT_EQ(one["error"], "VELTO is busy \u2014 try again");
            ++refused;
        }
    }
    // The 6 running and 64 waiting commands make 70. A worker that finishes while the page is
    // still sending frees a place, so more than 70 may be answered and the exact number is left
    // open.
    EXPECT_GE(answered, 70u) << "every command that found room is answered";
    EXPECT_GE(refused, 1u);
    EXPECT_EQ(got["later"], Json::parse(R"({"ok":{"after":true}})")) << "once the work is done, commands run again";
}

// Promise.all keeps the order of the calls, so each index below belongs to the call at that place.
// A rejection with anything but an Error would show as 'not an Error'.
TEST_F(Shell, a_failing_command_rejects_its_call_with_a_readable_error) {
    const Json got = page(R"JS(
      const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e instanceof Error ? e.message : 'not an Error' }));
      Promise.all([
        outcome(window.velto.invoke('throw')),
        outcome(window.velto.invoke('not_json')),
        outcome(window.velto.invoke('missing')),
        outcome(window.webkit.messageHandlers.velto.postMessage('no name')),
        outcome(window.velto.invoke('copy', { text: 'prompt text' })),
        outcome(window.velto.invoke('focus')),
      ]).then(done);
    )JS");
    EXPECT_EQ(got[0], Json::parse(R"({"error":"command throw failed: boom"})"));
    EXPECT_EQ(got[1], Json::parse(R"({"error":"the command's answer is not JSON"})"));
    EXPECT_EQ(got[2], Json::parse(R"({"error":"command missing not found"})"));
    // This call bypasses invoke and posts a bare string, so the native side has to check the form
    // of a message itself.
    EXPECT_EQ(got[3], Json::parse(R"({"error":"a page command needs a name"})"));
    EXPECT_EQ(got[4], Json::parse(R"({"ok":true})"));
    EXPECT_EQ(got[5], Json::parse(R"({"ok":true})"));
}

TEST_F(Shell, native_code_can_read_a_value_from_the_page) {
    const Json got = page(R"JS(
      window.__probe = { list: [1, 'x'] };
      Promise.all([
        window.velto.invoke('script', { code: 'window.__probe' }),
        window.velto.invoke('script', { code: 'document.title' }),
        window.velto.invoke('script', { code: 'throw new Error("nope")' }).then(() => 'answered', () => 'rejected'),
      ]).then(done);
    )JS");
    // An object and a string come back as JSON values, and a script that throws rejects the call
    // instead of returning something empty.
    EXPECT_EQ(dump_compact(got), R"([{"list":[1,"x"]},"VELTO","rejected"])");
}

TEST_F(Shell, a_clicked_web_or_mail_link_opens_in_the_browser_and_nothing_else_leaves_the_page) {
    ASSERT_TRUE(page(R"JS(
      for (const [id, href] of [['web', 'https://example.test/a?b=1'], ['mail', 'mailto:team@example.test'],
                                ['file', 'file:///etc/passwd'], ['ftp', 'ftp://example.test/x'],
                                ['blank', 'https://example.test/new']]) {
        const a = document.createElement('a');
        a.id = id; a.href = href; a.textContent = id;
        if (id === 'blank') a.target = '_blank';
        a.style.display = 'block';
        document.body.prepend(a);
      }
      done(true);
    )JS") == true);
    // The links exist only in this document, so a click that led the window away would make the
    // next find fail. The two that must not open go first, which leaves a wrong opening more time
    // to be noted before the lines are counted.
    for (const char* id : {"#file", "#ftp", "#web", "#mail", "#blank"}) {
        auto link = desktop_->find(id);
        ASSERT_TRUE(link.ok()) << link.error();
        ASSERT_TRUE(desktop_->click(*link).ok()) << id;
    }
    // A script cannot send the user out without a click.
    (void)page("location.href = 'https://example.test/scripted'; setTimeout(() => done(1), 200);");
    const auto opened = home_ / "opened.txt";
    auto lines = [&] {
        std::vector<std::string> out;
        // The file does not exist until the first link is opened, which counts as no lines yet.
        std::istringstream in(std::filesystem::exists(opened) ? read_text(opened) : "");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The browser starts on its own, so the three may note themselves in any order.
    ASSERT_TRUE(wait_until([&] { return lines().size() >= 3; }, std::chrono::seconds(10))) << lines().size();
    // The wait above accepts three or more lines, but this compares the full list, so the file,
    // ftp or scripted address would fail as an extra entry.
    EXPECT_EQ(lines(), (std::vector<std::string>{"https://example.test/a?b=1", "https://example.test/new",
                                                 "mailto:team@example.test"}));
    // The window itself must still show the app's page, even after the scripted change of address.
    auto url = desktop_->command("GET", "/url");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, "velto://app/index.html");
}

// An assignment to a protected property may throw or be ignored depending on the script mode, so
// the page catches errors and judges only the result.
TEST_F(Shell, the_page_cannot_replace_the_bridge) {
    const Json got = page(R"JS(
      const before = window.velto;
      try { window.velto = { invoke: () => Promise.resolve('fake') }; } catch (e) {}
      try { window.velto.invoke = () => Promise.resolve('fake'); } catch (e) {}
      window.velto.invoke('echo', { same: window.velto === before }).then(done);
    )JS");
    // The identity check covers the first attempt, and a real echo instead of 'fake' covers the
    // second.
    EXPECT_EQ(dump_compact(got), R"({"same":true})");
}

}  // namespace
}  // namespace velto::test
