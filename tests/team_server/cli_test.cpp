// The velto-server program itself: the operators' commands and `serve`, run as child processes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "common/files.h"
#include "platform/process.h"
#include "team_server/desk/machines.h"
#include "team_server/store/store.h"
#include "tests/support/read_line.h"
#include "tests/support/temp_dir.h"

using namespace velto;
using namespace velto::teamserver;
using velto::test::read_line;

namespace {

// Runs the built velto-server program and judges it as an operator or script would: by exit
// status, standard output and standard error. Commands go through run, which adds the test's own
// data folder, or through run_bare, which passes the words exactly as given. State that comes from
// a machine contacting the server is written straight into the store by seen_machine and
// store_event, which expect a token to have been added first. The serve tests start a child, learn
// its port from the line it prints, send a request and stop it with a signal. Throughout, 0 means
// done, 1 a failure and 2 a mistake in usage.
class ServerProgram : public ::testing::Test {
protected:
    // Must stay above data: members are initialised in the order they are declared, and data is
    // built from this folder's path.
    velto::test::TempDir dir;
    std::filesystem::path data = dir.path() / "data";

    // Every command but init wants a data folder that exists.
    void SetUp() override { std::filesystem::create_directory(data); }

    // Puts --data last, so the words passed in must not end with an option still waiting for its
    // value. Tests about a missing or different --data use run_bare instead.
    platform::ProcessOutput run(std::vector<std::string> args) {
        args.push_back("--data");
        args.push_back(data.string());
        auto out = platform::run_capture({.program = VELTO_SERVER_BIN, .args = std::move(args)});
        EXPECT_TRUE(out) << (out ? "" : out.error());
        // If the program could not be run at all, the failure is already recorded and a status of
        // -1 is returned, which matches none of the statuses the tests expect. The fatal ASSERT
        // macros cannot be used here because they work only in functions that return nothing.
        return out ? *out : platform::ProcessOutput{-1, "", ""};
    }

    // A machine as if it had asked for work with this token.
    void seen_machine(const std::string& name) {
        // The store is opened for this call alone and let go on return. A failed ASSERT here
        // leaves only this helper; the calling test goes on.
        auto store = Store::open(data);
        ASSERT_TRUE(store);
        // The 1 is the id of the first token made in the folder, so callers run "token add" before
        // this. A machine under another token has to be written by hand, as the test of shared
        // names does.
        ASSERT_TRUE((*store)->transact([&](Db& db) { return touch_machine(db, 1, name, 100); }));
    }

    void store_event(const std::string& machine, const std::string& summary) {
        auto store = Store::open(data);
        // The machine is touched and its event stored in one transaction, since store_events needs
        // the id that touch_machine returns. The lambda returns true only to give ASSERT_TRUE a
        // result to test.
        ASSERT_TRUE((*store)->transact([&](Db& db) {
            const auto id = touch_machine(db, 1, machine, 100);
            store_events(db, id, {LogEvent{"log", summary, "", ""}}, 100);
            return true;
        }));
    }
};

}  // namespace

// Every command, as its words.
const std::vector<std::vector<std::string>> kCommands = {{"serve"},
                                                         {"init"},
                                                         {"token", "add"},
                                                         {"token", "list"},
                                                         {"token", "revoke"},
                                                         {"token", "link"},
                                                         {"account", "list"},
                                                         {"account", "brand"},
                                                         {"admin-token"},
                                                         {"machine", "list"},
                                                         {"task", "add"},
                                                         {"task", "list"},
                                                         {"task", "cancel"},
                                                         {"pause"},
                                                         {"resume"},
                                                         {"activity"},
                                                         {"release", "keygen"},
                                                         {"release", "publish"},
                                                         {"help"}};

// Adds nothing to the words, which the tests of help, usage mistakes and missing folders depend
// on. A program that cannot be run is reported as in run, with status -1.
platform::ProcessOutput run_bare(const std::vector<std::string>& args) {
    auto out = platform::run_capture({.program = VELTO_SERVER_BIN, .args = args});
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? *out : platform::ProcessOutput{-1, "", ""};
}

// Turns a command's words into one line for failure messages: {"token", "add"} becomes "token
// add", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

TEST_F(ServerProgram, help_for_the_program_and_every_command_goes_to_standard_output_with_status_0) {
    // Help is asked for without a data folder, so it has to be answered before --data is required.
    std::vector<std::vector<std::string>> calls = {
        {"--help"}, {"-h"}, {"help"}, {"help", "task", "add"}, {"token", "--help"}, {"release", "-h"}};
    // Each command is tried with both spellings. The 19 commands give 38 calls, which with the 6
    // above makes 44.
    for (const auto& command : kCommands) {
        auto with = command;
        with.push_back("--help");
        calls.push_back(with);
        // Replaces the "--help" added just before; the call already in the list is a copy and
        // keeps it.
        with.back() = "-h";
        calls.push_back(with);
    }
    for (const auto& args : calls) {
        SCOPED_TRACE(joined(args));
        const auto out = run_bare(args);
        EXPECT_EQ(out.status, 0);
        EXPECT_TRUE(out.out.starts_with("usage: velto-server")) << out.out;
        EXPECT_EQ(out.err, "");
    }
    // A command's own help shows its own usage line.
    EXPECT_TRUE(run_bare({"pause", "--help"}).out.starts_with("usage: velto-server pause MACHINE --data DIR\n"));
    EXPECT_NE(run_bare({"--help"}).out.find("release publish FILE"), std::string::npos);
}

TEST_F(ServerProgram, version_is_shown_on_standard_output) {
    const auto out = run_bare({"--version"});
    EXPECT_EQ(out.status, 0);
    // The version is written out here and has to be changed together with the program's own.
    EXPECT_EQ(out.out, "velto-server 1.4.5\n");
    EXPECT_EQ(out.err, "");
}

TEST_F(ServerProgram, usage_mistakes_say_what_is_missing_on_standard_error_with_status_2) {
    const std::string d = data.string();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Rows that give --data name a folder that exists, so the mistake under test is the only thing
    // to complain about. The app and key files named in the release rows are never made: the words
    // must be checked before any file is opened.
    const Case cases[] = {
        {{}, "a command is needed"},
        {{"frobnicate"}, "there is no command 'frobnicate'"},
        {{"token"}, "token needs one of: add, list, revoke, link"},
        {{"token", "frob", "--data", d}, "there is no command 'token frob'"},
        {{"pause", "--data", d}, "pause needs a MACHINE (its name or #ID)"},
        {{"resume", "--data", d}, "resume needs a MACHINE (its name or #ID)"},
        {{"pause", "mac", "mini", "--data", d}, "pause does not take 'mini'"},
        {{"task", "add", "--prompt", "p", "--data", d}, "task add needs a MACHINE (its name or #ID)"},
        {{"task", "add", "mac", "--data", d}, "task add needs --prompt"},
        {{"task", "cancel", "--data", d}, "task cancel needs a task ID (see task list)"},
        {{"token", "revoke", "--data", d}, "token revoke needs a token ID (see token list)"},
        {{"token", "link", "1", "--data", d}, "token link needs a token ID and the account's EMAIL"},
        {{"account", "brand", "a@b.example", "--data", d},
         "account brand needs the account's EMAIL and the brand NAME"},
        {{"serve", "--bogus", "--data", d}, "unknown option --bogus"},
        {{"token", "add", "--data", d, "--label"}, "--label needs a value"},
        {{"token", "list", "--prompt", "p", "--data", d}, "token list does not take --prompt"},
        {{"machine", "list"}, "machine list needs --data DIR (the server's data folder)"},
        {{"init"}, "init needs --data DIR (the server's data folder)"},
        {{"release", "keygen"}, "release keygen needs --key"},
        {{"release", "keygen", "--key", "k", "--data", d}, "release keygen does not take --data"},
        {{"release", "publish", "app", "--key", "k", "--data", d}, "release publish needs --version"},
        {{"release", "publish", "app", "--version", "1.0.0", "--data", d}, "release publish needs --key"},
        {{"release", "publish", "--version", "1.0.0", "--key", "k", "--data", d},
         "release publish needs the app's FILE"},
        {{"release", "publish", "app", "--version", "1.0.0", "--key", "k"},
         "release publish needs --data DIR or --releases DIR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // Several rows leave out --data on purpose, which run would add back.
        const auto out = run_bare(c.args);
        EXPECT_EQ(out.status, 2);
        // Nothing may reach standard output, or a script that saves it would take an error for a
        // result.
        EXPECT_EQ(out.out, "");
        // The line end after the message makes this an exact match of the first line, so extra
        // words in the message fail the test.
        EXPECT_TRUE(out.err.starts_with("velto-server: " + c.says + "\n")) << out.err;
        // Then how to call it.
        EXPECT_TRUE(out.err.find("usage: velto-server") != std::string::npos ||
                    out.err.find("velto-server --help") != std::string::npos)
            << out.err;
    }
}

TEST_F(ServerProgram, a_data_folder_that_does_not_exist_is_refused_by_every_command_but_init) {
    // SetUp makes only "data", so this neighbouring path does not exist yet.
    const std::string missing = (dir.path() / "mistyped").string();
    // The ids, names and files in these calls do not exist either, yet the same message is
    // expected from each, so the folder has to be checked before anything else is looked up.
    // "release keygen" is absent because it takes no --data.
    const std::vector<std::vector<std::string>> calls = {
        {"serve", "--port", "0"},
        {"token", "add"},
        {"token", "list"},
        {"token", "revoke", "1"},
        {"token", "link", "1", "a@b.example"},
        {"account", "list"},
        {"account", "brand", "a@b.example", "Acme"},
        {"admin-token"},
        {"machine", "list"},
        {"task", "add", "mac", "--prompt", "p"},
        {"task", "list"},
        {"task", "cancel", "1"},
        {"pause", "mac"},
        {"resume", "mac"},
        {"activity"},
        {"release", "publish", "app", "--version", "1.0.0", "--key", "k"}};
    // Takes a copy of each call, since --data is added to it below.
    for (auto args : calls) {
        SCOPED_TRACE(joined(args));
        args.insert(args.end(), {"--data", missing});
        const auto out = run_bare(args);
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.err, "velto-server: there is no data folder at " + missing +
                               "; make one with: velto-server init --data " + missing + "\n");
        // Checked after each call, because a command that quietly made the folder would leave a
        // mistyped path behind as an empty server and let the next call succeed.
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
    EXPECT_EQ(run_bare({"init", "--data", missing}).status, 0);
    // The same path works once init has made it, so the missing folder was the only reason for the
    // refusals.
    EXPECT_EQ(run_bare({"machine", "list", "--data", missing}).status, 0);
}

TEST_F(ServerProgram, failures_go_to_standard_error_with_status_1) {
    // The folder is new and holds no tokens, so id 9 cannot be found.
    const auto out = run({"token", "revoke", "9"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with("velto-server: ")) << out.err;
}

TEST_F(ServerProgram, init_keeps_the_port_it_chose_and_the_folder_is_private) {
    const auto first = run({"init"});
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(std::regex_match(first.out, std::regex("port=[0-9]+\n"))) << first.out;
    // The second init must print the same port as the first. This shows that the choice was saved
    // in the folder and is not made again.
    EXPECT_EQ(run({"init"}).out, first.out);
    const auto perms = std::filesystem::status(data).permissions();
    // The mask drops special bits and compares only the read, write and execute bits. SetUp made
    // the folder with default permissions, usually open to others for reading, so init must
    // tighten a folder that is already there.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(ServerProgram, tokens_are_shown_once_and_stored_only_as_hashes) {
    const auto made = run({"token", "add", "--label", "laptop"});
    EXPECT_EQ(made.status, 0);
    ASSERT_TRUE(std::regex_match(made.out, std::regex("velto-[0-9a-f]{32}\n"))) << made.out;
    // Cuts off the line end, leaving 38 characters: "velto-" and 32 hex digits. With the line end
    // kept, the searches below could miss a token stored without one.
    const std::string token = made.out.substr(0, made.out.size() - 1);
    const auto list = run({"token", "list"});
    EXPECT_NE(list.out.find("1  laptop  not linked"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find(token), std::string::npos);
    // Looks through the raw bytes of each file in the folder, the database included, so the token
    // would be found wherever it was written in plain form.
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
        auto bytes = read_file(entry.path());
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->find(token), std::string::npos) << entry.path();
    }
    // The address is typed with a capital F but listed below in lower case, so two spellings of
    // one address do not become two accounts.
    EXPECT_EQ(run({"token", "link", "1", "Founder@example.com", "--brand", "Acme"}).status, 0);
    EXPECT_NE(run({"token", "list"}).out.find("linked to founder@example.com (brand Acme)"), std::string::npos);
    EXPECT_EQ(run({"token", "revoke", "1"}).status, 0);
    EXPECT_NE(run({"token", "list"}).out.find("revoked"), std::string::npos);
    EXPECT_EQ(run({"token", "revoke", "9"}).status, 1);
}

TEST_F(ServerProgram, every_operators_command_says_what_it_did_or_that_there_is_nothing_to_list) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // These run first, while nothing is stored. "task list" and "task list --all" have different
    // texts because the first covers only queued tasks.
    const std::vector<Case> empty_folder = {
        {{"token", "list"}, "no tokens yet; make one with: velto-server token add --data " + data.string() + "\n"},
        {{"account", "list"}, "no accounts yet; linking a token makes its account\n"},
        {{"machine", "list"}, "no machines yet; a machine shows here once its app has asked for work\n"},
        {{"task", "list"}, "no queued tasks\n"},
        {{"task", "list", "--all"}, "no tasks yet\n"},
        {{"activity"}, "no activity yet\n"},
    };
    for (const auto& c : empty_folder) {
        const auto out = run(c.args);
        EXPECT_EQ(out.status, 0) << joined(c.args);
        EXPECT_EQ(out.out, c.out) << joined(c.args);
    }
    // Sets up what the actions below refer to: token 1, the machine that seen_machine puts under
    // it, and task 1.
    ASSERT_EQ(run({"token", "add"}).status, 0);
    seen_machine("studio");
    ASSERT_EQ(run({"task", "add", "studio", "--prompt", "p"}).status, 0);
    // The order matters, as each row builds on the ones before. Linking makes the account that
    // "account brand" then needs, the second link changes the brand from Acme to Beta, and the
    // list for studio is empty only because task 1 has just been cancelled.
    const std::vector<Case> actions = {
        {{"token", "link", "1", "Founder@example.com"}, "token 1 linked to founder@example.com\n"},
        {{"account", "brand", "founder@example.com", "Acme"}, "the brand of founder@example.com is now Acme\n"},
        {{"token", "link", "1", "founder@example.com", "--brand", "Beta"},
         "token 1 linked to founder@example.com (brand Beta)\n"},
        {{"task", "cancel", "1"}, "task 1 cancelled\n"},
        {{"task", "list", "studio"}, "no queued tasks for studio\n"},
        {{"token", "revoke", "1"}, "token 1 revoked; the app that used it can no longer reach the server\n"},
    };
    for (const auto& c : actions) {
        const auto out = run(c.args);
        EXPECT_EQ(out.status, 0) << joined(c.args) << ": " << out.err;
        EXPECT_EQ(out.out, c.out) << joined(c.args);
        EXPECT_EQ(out.err, "") << joined(c.args);
    }
    // A failure says only the failure.
    const auto missing = run({"account", "brand", "nobody@example.com", "Acme"});
    // No token was linked to this address, so it has no account, and setting a brand must not make
    // one.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

TEST_F(ServerProgram, a_token_written_to_a_file_is_said_to_be_kept_there) {
    const auto shown = run({"token", "add"});
    // The note goes to standard error, so that standard output holds the token and nothing else.
    EXPECT_EQ(shown.err, "token 1 made; it is shown only this once\n");
    const auto kept = dir.path() / "app-token";
    const auto admin = dir.path() / "admin-token";
    // A shell is needed because the program's own standard output must be a file here. The program
    // and the paths are passed as $0 to $3 and quoted, not pasted into the script, so spaces in
    // them do no harm. The && runs admin-token only if the first command succeeded.
    auto out = platform::run_capture(
        {.program = "/bin/sh",
         .args = {"-c", "\"$0\" token add --data \"$1\" > \"$2\" && \"$0\" admin-token --data \"$1\" > \"$3\"",
                  VELTO_SERVER_BIN, data.string(), kept.string(), admin.string()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status, 0) << out->err;
    // The program names the real file behind its output, so the expected path is resolved too; a
    // temporary folder may be reached through a symbolic link. The token is number 2 because the
    // call above made number 1.
    EXPECT_EQ(out->err, "token 2 made; it is kept in " + std::filesystem::canonical(kept).string() +
                            " and shown nowhere else\n"
                            "the operators' page now takes this token; it is kept in " +
                            std::filesystem::canonical(admin).string() + " and shown nowhere else\n");
    auto token = read_file(kept);
    ASSERT_TRUE(token);
    EXPECT_TRUE(std::regex_match(*token, std::regex("velto-[0-9a-f]{32}\n"))) << *token;
}

TEST_F(ServerProgram, tasks_are_queued_listed_and_cancelled_for_machines_that_have_asked) {
    // Makes token 1, which seen_machine relies on further down.
    run({"token", "add"});
    const auto unknown = run({"task", "add", "studio", "--prompt", "p"});
    // A name never seen is refused, so a mistyped machine does not collect tasks that nobody will
    // fetch.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no machine named 'studio' has reached the server yet"), std::string::npos);

    seen_machine("studio");
    // A prompt of spaces alone counts as empty.
    const auto empty = run({"task", "add", "studio", "--prompt", "  "});
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("a task needs a prompt"), std::string::npos);
    // --files takes several names in one word, separated by commas.
    const auto added = run({"task", "add", "studio", "--title", "launch", "--prompt", "Write the post.", "--files",
                            "README.md,notes.txt"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "task 1 queued for studio (#1)\n");
    EXPECT_EQ(run({"task", "add", "#1", "--prompt", "second"}).status, 0);
    // The second task was given no title and is listed as "work". It was addressed as #1, which
    // reaches the same machine as its name.
    EXPECT_EQ(run({"task", "list", "studio"}).out,
              "1  studio #1  queued  background  launch\n2  studio #1  queued  background  work\n");
    EXPECT_EQ(run({"task", "cancel", "2"}).status, 0);
    // Only a queued task can be cancelled, so a second attempt is refused and names the state the
    // task is in.
    EXPECT_EQ(run({"task", "cancel", "2"}).err, "velto-server: task 2 is cancelled, not queued\n");
    // The cancelled task leaves the plain list but is kept, as --all shows below.
    EXPECT_EQ(run({"task", "list"}).out, "1  studio #1  queued  background  launch\n");
    EXPECT_NE(run({"task", "list", "--all"}).out.find("2  studio #1  cancelled"), std::string::npos);
}

TEST_F(ServerProgram, a_name_two_machines_share_must_be_given_by_id) {
    // Two tokens are needed because a machine belongs to a token: the same name under tokens 1 and
    // 2 makes two machines, #1 and #2.
    run({"token", "add"});
    run({"token", "add"});
    seen_machine("mac");
    // Stays open until the test ends, so the commands below work on a folder that another process
    // has open at the same time.
    auto store = Store::open(data);
    ASSERT_TRUE((*store)->transact([](Db& db) { return touch_machine(db, 2, "mac", 100); }));
    const auto ambiguous = run({"pause", "mac"});
    EXPECT_EQ(ambiguous.status, 1);
    // The refusal lists the matching ids, so the operator can repeat the command with one of them.
    EXPECT_NE(ambiguous.err.find("name it by id: #1, #2"), std::string::npos) << ambiguous.err;
    // The id picks one machine where the name could not, and the answer gives both so that it is
    // clear which was meant.
    EXPECT_EQ(run({"pause", "#2"}).out, "mac (#2) is paused\n");
    EXPECT_NE(run({"machine", "list"}).out.find("#2  mac  token app"), std::string::npos);
    EXPECT_EQ(run({"resume", "#2"}).out, "mac (#2) is resumed\n");
}

TEST_F(ServerProgram, activity_is_printed_with_control_characters_defused) {
    run({"token", "add"});
    // Printed as it is, this would set a terminal's title, switch its text to red and break the
    // entry over two lines.
    store_event("studio", "\x1b]0;owned\x07\x1b[31mred\nsecond line");
    store_event("other", "elsewhere");
    const auto all = run({"activity"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(all.out.find('\x07'), std::string::npos);
    // Each control character becomes one space and the rest is kept. After "log" come the two
    // separating spaces and one for the escape; after "owned" come one for the bell and one for
    // the next escape; the line break becomes the space before "second".
    EXPECT_NE(all.out.find("studio  log   ]0;owned  [31mred second line"), std::string::npos) << all.out;
    const auto one = run({"activity", "other", "--limit", "5"});
    EXPECT_NE(one.out.find("elsewhere"), std::string::npos);
    // Naming a machine leaves out the events of the others.
    EXPECT_EQ(one.out.find("studio"), std::string::npos);
}

TEST_F(ServerProgram, serve_listens_answers_and_stops_cleanly_on_a_signal) {
    // Port 0 lets the system pick a free one, so tests running side by side do not collide. The
    // port is then known only from the program's output, which is why that is piped.
    auto child = platform::Process::start({.program = VELTO_SERVER_BIN,
                                           .args = {"serve", "--data", data.string(), "--port", "0", "--quiet"},
                                           .out = platform::Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    const auto out = child->take_stdout();
    // Also serves as the wait for readiness: no request is sent before the server says that it
    // listens.
    const std::string line = read_line(out.get(), std::chrono::seconds(30));
    std::smatch m;
    // The match refers to characters inside line, so line has to stay alive for as long as m is
    // used.
    ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)"))) << line;
    httplib::Client cli("127.0.0.1", std::stoi(m[1]));
    auto res = cli.Get("/latest.json");
    ASSERT_TRUE(res);
    // Nothing has been released in this new folder, so 404 is the right answer here and proves
    // that requests are handled.
    EXPECT_EQ(res->status, 404);
    ::kill(child->pid(), SIGTERM);
    auto status = child->wait();
    ASSERT_TRUE(status);
    // Status 0 shows that the program caught the signal and ended by itself; the signal's default
    // action would have killed it.
    EXPECT_EQ(*status, 0);
    // The last line can still be read after the child has exited, because the pipe keeps what was
    // written to it.
    EXPECT_EQ(read_line(out.get(), std::chrono::seconds(5)), "stopped");
}

TEST_F(ServerProgram, serve_speaks_tls_with_a_certificate_and_key) {
    const auto key = dir.path() / "key.pem";
    const auto cert = dir.path() / "cert.pem";
    // Makes a self-signed certificate for this run, valid for one day. -nodes leaves the key
    // without a passphrase, which the server would otherwise have no one to ask for.
    auto made = platform::run_capture({.program = "openssl",
                                       .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                                "/CN=127.0.0.1", "-keyout", key.string(), "-out", cert.string()}});
    // Without a working openssl command there is nothing to test with, so the test is skipped and
    // not failed.
    if (!made || made->status != 0) GTEST_SKIP() << "openssl cannot make a test certificate here";
    auto child = platform::Process::start({.program = VELTO_SERVER_BIN,
                                           .args = {"serve", "--data", data.string(), "--port", "0", "--quiet",
                                                    "--cert", cert.string(), "--key", key.string()},
                                           .out = platform::Stdio::Pipe});
    ASSERT_TRUE(child);
    const auto out = child->take_stdout();
    const std::string line = read_line(out.get(), std::chrono::seconds(30));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on https://127\\.0\\.0\\.1:([0-9]+)"))) << line;
    httplib::SSLClient cli("127.0.0.1", std::stoi(m[1]));
    // No authority has signed the certificate, so with checking on the client would refuse the
    // connection.
    cli.enable_server_certificate_verification(false);
    auto res = cli.Get("/");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    ::kill(child->pid(), SIGTERM);
    EXPECT_EQ(*child->wait(), 0);
}

TEST_F(ServerProgram, serve_refuses_a_key_without_its_certificate) {
    // The key file does not exist, yet the message is about the missing certificate, so the pair
    // is checked before either file is read. The status is 1, a failure, not the 2 of a usage
    // mistake.
    const auto out = run({"serve", "--port", "0", "--key", "/nonexistent.pem"});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find("TLS needs both a certificate and its key"), std::string::npos);
}
