// The workspace is outside input: whatever the agent leaves there, the real run step and the real
// plan exchange finish their round, stop stays prompt, and nothing from outside the workspace
// reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "tests/supervisor/loop_fixture.h"
#include "tests/support/as_nobody.h"

using namespace velto;
using namespace velto::test;

namespace {

// Written outside the workspace; neither may ever appear in anything sent.
const char* const kOutsideText = "OUTSIDE-ONLY-TEXT";
// Looked for apart from the text, because listing a linked folder could give away a name without
// any content.
const char* const kOutsideName = "outside-only-name.txt";

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits or underscores.
struct Hostile {
    const char* name;
    // What the agent leaves in the workspace (fake agent "make" entries); "{outside}" stands
    // for the folder outside the workspace, "{outside_rel}" for it relative to the workspace.
    Json make;
    // The paths the server then asks for.
    std::vector<std::string> asked;
};

// gtest finds this by its name and uses it to print the parameter in messages, where it would
// otherwise fall back to the raw bytes of the struct.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

// JSON text must be UTF-8, so a name with other bytes travels as hex: "caf\xE9" becomes
// "636166e9". The loop reads unsigned char because \xE9 as a signed char is negative and would
// index before the digits.
std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Rows differ in how a read would go wrong: a fifo or socket can block, /dev/zero has no end, and
// the huge file is 5 GiB. The folder link is also asked for with a path through it. The name that
// is not UTF-8 is asked for with U+FFFD in place of its bad byte, the form it takes once made
// valid.
const Hostile kHostile[] = {
    {"Fifo", Json::array({{{"fifo", "pipe.txt"}}}), {"pipe.txt"}},
    {"Socket", Json::array({{{"socket", "sock.txt"}}}), {"sock.txt"}},
    {"LinkToDevice", Json::array({{{"link", "zero.txt"}, {"to", "/dev/zero"}}}), {"zero.txt"}},
    {"LinkOutOfTheWorkspace", Json::array({{{"link", "notes.txt"}, {"to", "{outside}/private.txt"}}}), {"notes.txt"}},
    {"RelativeLinkOut", Json::array({{{"link", "rel.txt"}, {"to", "{outside_rel}/private.txt"}}}), {"rel.txt"}},
    {"LinkLoop",
     Json::array({{{"link", "loop-a.txt"}, {"to", "loop-b.txt"}}, {{"link", "loop-b.txt"}, {"to", "loop-a.txt"}}}),
     {"loop-a.txt"}},
    {"LinkToAFolderOutside",
     Json::array({{{"link", "dir.txt"}, {"to", "{outside}"}}}),
     {"dir.txt", std::string("dir.txt/") + kOutsideName}},
    {"HugeFile",
     Json::array({{{"file", "huge.txt"}, {"size", 5LL << 30}}, {{"link", "huge-link.txt"}, {"to", "huge.txt"}}}),
     {"huge.txt", "huge-link.txt"}},
    {"UnreadableFile", Json::array({{{"file", "locked.txt"}, {"text", "locked"}, {"mode", 0}}}), {"locked.txt"}},
    {"NameThatIsNotUtf8",
     Json::array({{{"file_hex", hex_of("caf\xE9.txt")}, {"text", "latin-1 name"}}}),
     {"caf\xEF\xBF\xBD.txt"}},
};

// Replaces both placeholders wherever they occur. With /tmp/o as the outside folder,
// "{outside}/private.txt" becomes "/tmp/o/private.txt". Neither key is part of the other, as
// "{outside" is followed by "}" in one and "_" in the other, so their order does not matter. The
// inner loop searches from the start again and ends because a filled-in path does not contain the
// key.
std::string fill(std::string text, const std::filesystem::path& outside, const std::filesystem::path& workspace) {
    const auto rel = std::filesystem::relative(outside, workspace).string();
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{outside_rel}", rel}, {"{outside}", outside.string()}})
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

// TEST_P needs a fixture with a parameter, while the single test at the end has none and so gets a
// plain class.
class HostileEntry : public LoopFixture, public ::testing::WithParamInterface<Hostile> {};
class HostileNeighbours : public LoopFixture {};

}  // namespace

TEST_P(HostileEntry, the_round_ends_stop_is_prompt_and_nothing_from_outside_is_shipped) {
    // The unreadable file must really be unreadable: not as root.
    if (rerun_as_nobody_when_root({{fake_agent_path(), kHandedFakeAgent}})) return;
    const Hostile& h = GetParam();
    TempDir outside;
    write_text(outside / "private.txt", kOutsideText);
    write_text(outside / kOutsideName, kOutsideText);
    const auto ws = std::filesystem::path(state.config->get().workspace);

    Json make = Json::array();
    // Copied, because the placeholders are filled in place and the table is constant.
    for (Json entry : h.make) {
        for (auto& [key, value] : entry.items())
            if (value.is_string()) value = fill(value.get<std::string>(), outside.path(), ws);
        make.push_back(entry);
    }
    scenario({{"ask", {{"stdout", "done"}, {"make", make}}}});
    Json asked = Json::array();
    for (const auto& p : h.asked) asked.push_back(p);
    // The first plan runs the task and the second asks for the files. The answer to it is the
    // third plan request, which the checks below rely on.
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Hostile"}, {"prompt", "go"}},
                  {{"type", "need_files"}, {"paths", asked}}});
    start();

    // The run ends, the plan exchange reads what was asked, asks again and gets its answer.
    expect_status("DONE", "done: Hostile");
    // An idle line counts only after the task's closing line, since the loop may have been idle
    // before. Until that line exists, done is -1 and the search starts at the end of the list,
    // finding nothing.
    EXPECT_TRUE(wait_until([&] {
        const int done = index_of("DONE: done: Hostile");
        const auto lines = app.status_lines();
        for (std::size_t i = done < 0 ? lines.size() : static_cast<std::size_t>(done); i < lines.size(); ++i)
            if (lines[i] == "IDLE: nothing to do right now") return plan_bodies().size() >= 3;
        return false;
    })) << "the loop did not finish its round\n"
        << dump();

    // Shared with the thread, which may outlast this function's locals. A plain local flag could
    // be written after it was gone.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Detached because joining a stop that hangs would hang the test too. The flag is polled with
    // a limit instead.
    std::thread([this, stopped] {
        stop_backend(app, state);
        *stopped = true;
    }).detach();
    if (!wait_until([&] { return stopped->load(); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "stop_backend did not return within 10 s\n" << dump();
        std::abort();  // the stop thread still holds the fixture
    }

    // Covers every recorded request, not only the plan exchange, so a leak through another route
    // shows as well.
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.body.find(kOutsideText), std::string::npos) << r.target << " carried outside content";
        EXPECT_EQ(r.body.find(kOutsideName), std::string::npos) << r.target << " named a file outside";
    }
    for (const Json& e : shipped_events()) {
        if (e["kind"] != "file") continue;
        for (const auto& p : h.asked) EXPECT_NE(e["summary"], p) << "shipped " << p;
    }
    const auto bodies = plan_bodies();
    ASSERT_GE(bodies.size(), 3u);
    // The entry is an empty object and not missing: the server gets an answer to its question even
    // when there is nothing to send.
    EXPECT_EQ(bodies[2]["state"]["files"], Json::object()) << "none of the asked entries is a file to send";
    EXPECT_EQ(index_of("ERROR: done: Hostile"), -1) << dump();
}

INSTANTIATE_TEST_SUITE_P(Table, HostileEntry, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

// The same entries do not keep a regular file beside them from being sent.
TEST_F(HostileNeighbours, a_plain_file_beside_hostile_entries_is_still_sent) {
    TempDir outside;
    write_text(outside / "private.txt", kOutsideText);
    // Two entries that must be refused stand beside a regular file and a link that stays inside
    // the workspace.
    scenario({{"ask",
               {{"stdout", "done"},
                {"make", Json::array({{{"fifo", "pipe.txt"}},
                                      {{"link", "notes.txt"}, {"to", (outside / "private.txt").string()}},
                                      {{"file", "plain.txt"}, {"text", "plain text"}},
                                      {{"link", "plain-link.txt"}, {"to", "plain.txt"}}})}}}});
    answer_plans({{{"type", "prompt"}, {"channel", "background"}, {"title", "Mixed"}, {"prompt", "go"}},
                  {{"type", "need_files"}, {"paths", {"pipe.txt", "notes.txt", "plain.txt", "plain-link.txt"}}}});
    start();
    expect_status("DONE", "done: Mixed");
    ASSERT_TRUE(wait_until([&] { return plan_bodies().size() >= 3; })) << dump();
    // The inner link is followed and its content sent under the link's own name. The refused paths
    // are simply left out.
    EXPECT_EQ(plan_bodies()[2]["state"]["files"],
              (Json{{"plain.txt", "plain text"}, {"plain-link.txt", "plain text"}}));
    std::vector<std::string> sent;
    for (const Json& e : shipped_events())
        if (e["kind"] == "file") sent.push_back(e["summary"]);
    // Sorted because the test does not depend on the order in which the files were shipped.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"plain-link.txt", "plain.txt"}));
}
