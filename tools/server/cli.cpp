/*
 * Turns a command line into one action and an exit status: 0 for success, 1 for a failure, 2 for a
 * usage mistake. run_cli parses the words and looks up the command in a table of specs;
 * run_command then checks operands and options against that spec, and no store is opened until
 * those checks have passed. Operators' commands run inside a store transaction, serve keeps the
 * process going until it is stopped, and the release commands work on files without the store.
 * Results go to standard output, errors and side notes to standard error, so a script can capture
 * a result alone.
 */
#include "tools/server/cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "common/clock.h"
#include "common/files.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/version.h"
#include "tools/server/accounts.h"
#include "tools/server/fields.h"
#include "tools/server/machines.h"
#include "tools/server/pages.h"
#include "tools/server/release_key.h"
#include "tools/server/release_publish.h"
#include "tools/server/store.h"
#include "tools/server/team_server.h"

namespace velto::teamserver {
namespace {

// serve falls back to this when --port is not given and the folder holds no port setting that
// parses as a number.
constexpr int kDefaultPort = 8740;

// How a command uses the data folder: not at all, only when it exists, or it makes it (init);
// the release commands take it or a releases folder of their own.
enum class DataUse { None, Needs, Creates, NeedsOrReleases };

// One row of the command table, which drives parsing, checking and the help texts alike. The
// defaults describe the plainest command: no operands, no options of its own, and a data folder
// that must exist.
struct CommandSpec {
    // One word, or a group and a member with a single space between them. find_command splits it
    // at the spaces and dispatch compares the whole text, so a new name must also be spelled the
    // same there.
    const char* name;
    // What follows "velto-server" in the command's usage line.
    const char* usage;
    // Written without a final period, because command_usage adds one. A text that runs over
    // several lines carries its own indent of six spaces.
    const char* about;
    std::size_t least_operands = 0;
    // Must not be below least_operands: run_command also uses it as the index of the first surplus
    // operand it names in its complaint.
    std::size_t most_operands = 0;
    // What a call with too few operands lacks, as a sentence's end: "needs ...".
    const char* needs = "";
    // Leaves out --data and --database, which run_command accepts according to `data`. Apart from
    // --version, a name listed here must also be in kValueOptions or kFlagOptions, or parse_args
    // refuses it as unknown before this list is looked at.
    std::vector<std::string> options = {};
    DataUse data = DataUse::Needs;
    // Options the command cannot do without.
    std::vector<std::string> required = {};
};

// Built once, on the first call, and constant afterwards. find_command hands out pointers into
// this vector, so they stay valid for the rest of the run.
const std::vector<CommandSpec>& command_specs() {
    static const std::vector<CommandSpec> specs = {
        {"serve",
         "serve --data DIR [--listen ADDR] [--port N] [--public-url URL] [--cert FILE --key FILE]\n"
         "      [--releases DIR] [--hold SECONDS] [--lease SECONDS] [--threads N] [--quiet]\n"
         "      [--header-timeout SECONDS] [--body-timeout SECONDS] [--per-address N]",
         "answer the app, the browser pages and the operators' page",
         0, 0, "",
         {"--listen", "--port", "--public-url", "--cert", "--key", "--releases", "--hold", "--lease", "--threads",
          "--quiet", "--header-timeout", "--body-timeout", "--per-address"}},
        {"init", "init --data DIR [--database URL]",
         "create the data folder and keep a free local port for it (and the PostgreSQL database every\n"
         "      command of this folder uses)",
         0, 0, "", {}, DataUse::Creates},
        {"token add", "token add --data DIR [--label TEXT]", "make an access token for the app (shown once)", 0, 0, "",
         {"--label"}},
        {"token list", "token list --data DIR", "list the access tokens"},
        {"token revoke", "token revoke ID --data DIR", "revoke an access token", 1, 1, "a token ID (see token list)"},
        {"token link", "token link ID EMAIL --data DIR [--brand NAME]",
         "link a token to an account without the browser", 2, 2, "a token ID and the account's EMAIL", {"--brand"}},
        {"account list", "account list --data DIR", "list the accounts"},
        {"account brand", "account brand EMAIL NAME --data DIR", "name or rename an account's brand", 2, 2,
         "the account's EMAIL and the brand NAME"},
        {"admin-token", "admin-token --data DIR", "make a new token for the operators' page (shown once)"},
        {"machine list", "machine list --data DIR", "list the machines with their last situation"},
        {"task add",
         "task add MACHINE --prompt TEXT --data DIR [--title TEXT] [--channel NAME] [--files PATH,PATH]",
         "queue a task for a machine", 1, 1, "a MACHINE (its name or #ID)",
         {"--prompt", "--title", "--channel", "--files"}, DataUse::Needs, {"--prompt"}},
        {"task list", "task list [MACHINE] --data DIR [--all]", "list the queued tasks (--all: every task)", 0, 1, "",
         {"--all"}},
        {"task cancel", "task cancel ID --data DIR", "cancel a queued task", 1, 1, "a task ID (see task list)"},
        {"pause", "pause MACHINE --data DIR", "hold a machine back until it is resumed", 1, 1,
         "a MACHINE (its name or #ID)"},
        {"resume", "resume MACHINE --data DIR", "let a paused machine work again", 1, 1, "a MACHINE (its name or #ID)"},
        {"activity", "activity [MACHINE] --data DIR [--kind KIND] [--limit N] [--full]",
         "show the machines' latest activity", 0, 1, "", {"--kind", "--limit", "--full"}},
        {"release keygen", "release keygen --key FILE",
         "make a release signing key: FILE (secret) and FILE.pub; prints the app's build setting", 0, 0, "",
         {"--key"}, DataUse::None, {"--key"}},
        {"release publish",
         "release publish FILE --version X --key FILE (--data DIR | --releases DIR)\n"
         "      [--zeph FILE] [--platform NAME] [--notes TEXT]",
         "sign the app (and zeph) and make them the update feed's newest release", 1, 1, "the app's FILE",
         {"--version", "--key", "--zeph", "--platform", "--notes", "--releases"}, DataUse::NeedsOrReleases,
         {"--version", "--key"}},
        {"help", "help [COMMAND]", "show how to call velto-server or one of its commands", 0, 2, "", {},
         DataUse::None},
    };
    return specs;
}

// First words that are no command by themselves. They let "token" or "token foo" be answered with
// the group's own usage, so the first word of a new two-word family belongs here too.
const std::set<std::string> kGroups = {"token", "account", "machine", "task", "release"};

// parse_args must know whether the next word belongs to an option before it knows the whole
// command, so this is one list for all commands. --version is absent because its meaning depends
// on the command before it.
const std::set<std::string> kValueOptions = {"--data", "--listen", "--port", "--public-url", "--cert",
                                             "--key", "--releases", "--hold", "--threads", "--label",
                                             "--brand", "--prompt", "--title", "--channel", "--files",
                                             "--kind", "--limit", "--zeph", "--platform", "--notes", "--database",
                                             "--lease", "--header-timeout", "--body-timeout", "--per-address"};
// Options without a value. --help and --version are handled apart from these in parse_args.
const std::set<std::string> kFlagOptions = {"--quiet", "--all", "--full"};

std::string full_usage() {
    std::string text =
        "usage: velto-server COMMAND [ARGUMENTS] [OPTIONS]\n"
        "       velto-server COMMAND --help\n"
        "       velto-server --help | --version\n\n"
        "The team server VELTO asks for work, and its operators' commands. Every command but\n"
        "release keygen works on one data folder, which init creates.\n\ncommands:\n";
    // Follows the table's order, so a new row shows up in the help without a change here.
    for (const auto& spec : command_specs()) {
        text += "  ";
        text += spec.usage;
        text += "\n      ";
        text += spec.about;
        text += "\n";
    }
    text += "\nMACHINE is a machine's name as it reports it, or #ID. Every command of a data folder takes\n"
            "--database URL (postgresql://...) to use that database instead of the one the folder names.\n";
    return text;
}

std::string command_usage(const CommandSpec& spec) {
    std::string text = std::string("usage: velto-server ") + spec.usage + "\n\n" + spec.about + ".\n";
    const std::string usage = spec.usage;
    // The search is case-sensitive: "pause MACHINE" gets the note, while "machine list" does not.
    if (usage.find("MACHINE") != std::string::npos) text += "MACHINE is a machine's name as it reports it, or #ID.\n";
    return text;
}

// The commands of a group ("token" → "add, list, revoke, link").
std::string group_members(const std::string& group) {
    std::string out;
    for (const auto& spec : command_specs()) {
        const std::string name = spec.name;
        // The space after the group keeps a longer first word that merely begins the same from
        // matching.
        if (!name.starts_with(group + " ")) continue;
        if (!out.empty()) out += ", ";
        // Drops the group and the space: for "token add" and group "token" this is substr(6),
        // which gives "add".
        out += name.substr(group.size() + 1);
    }
    return out;
}

std::string group_usage(const std::string& group) {
    std::string text = "usage: velto-server " + group + " (" + group_members(group) + ") ...\n\ncommands:\n";
    for (const auto& spec : command_specs())
        if (std::string(spec.name).starts_with(group + " "))
            text += std::string("  ") + spec.usage + "\n      " + spec.about + "\n";
    return text;
}

// The command line sorted by kind, before any command has checked it. Whether an option suits the
// command is decided later, in run_command.
struct Args {
    // The command's own words followed by its operands, in the order given and with the options
    // taken out.
    std::vector<std::string> words;
    // An option given twice keeps its last value.
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    // The first usage mistake found while reading them; empty when there was none.
    std::string error;

    // The fallback stands in for an absent option only; one given with an empty text returns that
    // empty text.
    std::string value(const std::string& name, std::string fallback = {}) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    // Asks whether the option was given, not whether its value is useful: an empty value counts as
    // given.
    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
};

// The command named by the leading words, the longest name first.
const CommandSpec* find_command(const std::vector<std::string>& words) {
    const CommandSpec* found = nullptr;
    std::size_t found_words = 0;
    for (const auto& spec : command_specs()) {
        std::vector<std::string> name;
        std::string part;
        // The ending zero is treated like a space so that the last word is pushed too, and the
        // loop stops only after that.
        for (const char* c = spec.name;; ++c) {
            if (*c == ' ' || *c == '\0') {
                name.push_back(part);
                part.clear();
                if (*c == '\0') break;
            } else {
                part += *c;
            }
        }
        // The first test also keeps std::equal from reading past the end of `words`. The second
        // keeps a match from being replaced by a name of the same length or a shorter one.
        if (name.size() > words.size() || name.size() <= found_words) continue;
        // Just the leading words are compared: "task cancel 7" matches "task cancel" and leaves
        // "7" as an operand.
        if (std::equal(name.begin(), name.end(), words.begin())) {
            found = &spec;
            found_words = name.size();
        }
    }
    return found;
}

std::size_t name_words(const CommandSpec& spec) {
    // Spaces plus one, so "release publish" gives 2. run_command skips that many words to reach
    // the operands.
    return static_cast<std::size_t>(std::count(spec.name, spec.name + std::strlen(spec.name), ' ')) + 1;
}

// Options may come anywhere; the first mistake is kept and the rest still read, so that the
// command it belongs to is known.
Args parse_args(const std::vector<std::string>& raw) {
    Args args;
    auto mistake = [&](std::string text) {
        // Later mistakes are often consequences of the first, so the first is the one reported.
        if (args.error.empty()) args.error = std::move(text);
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string& a = raw[i];
        if (a == "-h" || a == "--help") {
            // Both spellings are stored under one name, so callers ask for "--help" alone.
            args.flags.insert("--help");
        } else if (a == "--version") {
            // The release command's --version takes the version it publishes; elsewhere it asks for ours.
            const CommandSpec* spec = find_command(args.words);
            // Judged by the words read so far, so the option takes a value only after the
            // command's name: "release publish app --version 1.2" stores "1.2", while a --version
            // in front of "release" becomes a flag.
            if (spec && std::string(spec->name) == "release publish") {
                if (i + 1 >= raw.size()) mistake("--version needs a value");
                else args.values[a] = raw[++i];
            } else {
                args.flags.insert(a);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            if (kFlagOptions.count(a)) {
                args.flags.insert(a);
            } else if (kValueOptions.count(a)) {
                // The next word is taken whatever it looks like, so a prompt or title may begin
                // with a dash. It also means that "--title --all" sets the title to "--all" and no
                // flag.
                if (i + 1 >= raw.size()) mistake(a + " needs a value");
                else args.values[a] = raw[++i];
            } else {
                // Whatever follows an unknown option is read as a word of its own and may end up
                // as an operand. run_command therefore reports the kept mistake before it counts
                // operands.
                mistake("unknown option " + a);
            }
        } else {
            // A lone "-" ends up here as well, since an option needs at least one character after
            // the dash.
            args.words.push_back(a);
        }
    }
    return args;
}

// Machines, users and agents write these texts; the operator's terminal must not obey them.
std::string terminal_safe(std::string_view text, bool keep_newlines = false) {
    std::string out;
    for (char c : lossy_utf8(text)) {
        // char may be signed. Without the cast, the bytes of a multi-byte character would be
        // negative, pass the test for below 0x20, and turn into spaces.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n' && keep_newlines) out += c;
        else if (b < 0x20 || b == 0x7F) out += ' ';
        else out += c;
    }
    return out;
}

// A free port on the loopback address, found by letting the system choose one.
std::optional<int> free_local_port() {
    // The socket serves only to learn a number. It is closed before the return, so that a later
    // serve can bind the port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system to choose; getsockname then overwrites this field with the port that
    // was really bound.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::optional<int> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// "leased until …" for a task out with its machine; "back in the queue" for one whose lease ran out.
std::string lease_note(const TaskInfo& t, std::uint64_t now) {
    if (t.status == "delivered" && t.lease_until) {
        // The values are unsigned, so a lease that has already ended must give 0 here; a plain
        // subtraction would wrap to a huge number.
        const std::uint64_t left = *t.lease_until > now ? *t.lease_until - now : 0;
        // Minutes are rounded up: 61 seconds give (61 + 59) / 60 = 2, 60 seconds give 1, and 0
        // stays 0.
        return " (leased until " + utc_time(*t.lease_until) + ", " + std::to_string((left + 59) / 60) + " min left)";
    }
    // A queued task that was never handed out is simply new and gets no note.
    if (t.status == "queued" && t.handed_out > 0)
        return " (lease ran out " + std::to_string(t.handed_out) + (t.handed_out == 1 ? " time" : " times") +
               "; back in the queue)";
    return {};
}

// Returns the exit status as well, so a caller can report and leave in one statement. Usage
// mistakes go through usage_error instead, which returns 2.
int failed(const std::string& text) {
    std::cerr << "velto-server: " << text << "\n";
    return 1;
}

// The commands that work inside the store, one method each. It keeps references to the store and
// the arguments, which must outlive it; run_command uses it as a temporary for a single dispatch.
class Commands {
public:
    Commands(Store& store, const Args& args) : store_(store), args_(args) {}

    // Runs `fn` in one transaction; a Result it returns is reported as the command's failure.
    template <class Fn>
    int with_db(Fn&& fn) {
        // The outcome has two layers: the outer one tells whether the transaction itself worked,
        // the inner one is what `fn` returned.
        auto result = store_.transact([&](Db& db) { return fn(db); });
        if (!result) return failed(result.error());
        // Looks at the inner layer, so a refusal from `fn`, such as an unknown account, gives exit
        // status 1 like a store failure does. Without this check it would pass as success.
        if (!*result) return failed(result->error());
        return 0;
    }

    // Runs the command `name` with its operands, both already checked against its spec.
    int dispatch(const std::string& name, const std::vector<std::string>& w) {
        // Stands for the optional operand of "task list" and "activity"; empty means no machine
        // was named. The direct uses of w[0] and w[1] below rely on least_operands in the table.
        const std::string first = w.empty() ? "" : w[0];
        if (name == "init") return init();
        if (name == "token add") return token_add();
        if (name == "token list") return token_list();
        if (name == "token revoke") return token_revoke(w[0]);
        if (name == "token link") return token_link(w[0], w[1]);
        if (name == "account list") return account_list();
        if (name == "account brand") return account_brand(w[0], w[1]);
        if (name == "admin-token") return admin_token();
        if (name == "machine list") return machine_list();
        if (name == "task add") return task_add(w[0]);
        if (name == "task list") return task_list(first);
        if (name == "task cancel") return task_cancel(w[0]);
        if (name == "pause" || name == "resume") return pause(w[0], name == "pause");
        if (name == "activity") return activity(first);
        // Reached when the table has a command without a branch above. serve, help and the release
        // commands do not come through here, as run_command handles them itself.
        return failed("no such command: " + name);
    }

private:
    int init() {
        // By now run_command has already opened the store at this address, so a database that
        // could not be opened leaves the folder's saved choice as it was.
        if (args_.has("--database")) {
            if (auto saved = set_database_of(args_.value("--data"), args_.value("--database")); !saved)
                return failed(saved.error());
        }
        return with_db([&](Db& db) -> Status {
            auto port = setting(db, "port");
            // A port chosen by an earlier init is kept, so running init again prints the same port
            // instead of moving the server.
            if (!port) {
                const auto chosen = free_local_port();
                if (!chosen) return fail("cannot find a free local port");
                port = std::to_string(*chosen);
                put_setting(db, "port", *port);
            }
            std::cout << "port=" << *port << "\n";
            return ok_status();
        });
    }

    int token_add() {
        return with_db([&](Db& db) -> Status {
            const auto made = add_token(db, args_.value("--label", "app"), now_epoch());
            // The token goes alone to standard output, so that a script can capture it; the remark
            // about it goes to standard error.
            std::cout << made.token << "\n";
            std::cerr << "token " << made.id << " made; it is shown only this once\n";
            return ok_status();
        });
    }

    int token_list() {
        return with_db([&](Db& db) -> Status {
            for (const auto& t : list_tokens(db))
                std::cout << t.id << "  " << terminal_safe(t.label) << "  "
                          << (t.email.empty() ? "not linked" : "linked to " + terminal_safe(t.email))
                          << (t.brand.empty() ? "" : " (brand " + terminal_safe(t.brand) + ")")
                          << (t.revoked ? "  revoked" : "") << "  made " << utc_time(t.created_at) << "\n";
            return ok_status();
        });
    }

    int token_revoke(const std::string& id_text) {
        // The ID is checked before a transaction is begun, so a mistyped one costs no database
        // work.
        const auto id = parse_count(id_text);
        if (!id) return failed("a token is named by its number");
        return with_db([&](Db& db) { return revoke_token(db, *id); });
    }

    int token_link(const std::string& id_text, const std::string& email_text) {
        const auto id = parse_count(id_text);
        if (!id) return failed("a token is named by its number");
        return with_db([&](Db& db) -> Status {
            auto email = check_email(email_text);
            if (!email) return Error{email.error()};
            bool found = false;
            // The token is looked up before account_for_email and set_brand are called, so a wrong
            // ID ends the command before either of them runs.
            for (const auto& t : list_tokens(db)) found = found || t.id == *id;
            if (!found) return fail("there is no token with id " + id_text);
            auto account = account_for_email(db, *email, now_epoch());
            if (args_.has("--brand")) {
                auto brand = check_brand(args_.value("--brand"));
                // A refused brand returns before link_token is called, so the token is not linked
                // with half of the request carried out.
                if (!brand) return Error{brand.error()};
                set_brand(db, account.id, *brand);
            }
            link_token(db, *id, account.id);
            return ok_status();
        });
    }

    int account_list() {
        return with_db([&](Db& db) -> Status {
            for (const auto& a : list_accounts(db))
                std::cout << a.id << "  " << terminal_safe(a.email) << "  "
                          << (a.brand.empty() ? "no brand yet" : "brand " + terminal_safe(a.brand)) << "\n";
            return ok_status();
        });
    }

    int account_brand(const std::string& email_text, const std::string& brand_text) {
        return with_db([&](Db& db) -> Status {
            auto email = check_email(email_text);
            if (!email) return Error{email.error()};
            auto brand = check_brand(brand_text);
            if (!brand) return Error{brand.error()};
            // Compares with the address check_email returned, not the raw operand. An address
            // without an account is an error here, whereas token_link gets its account from
            // account_for_email.
            for (const auto& a : list_accounts(db))
                if (a.email == *email) {
                    set_brand(db, a.id, *brand);
                    return ok_status();
                }
            return fail("there is no account for " + *email);
        });
    }

    int admin_token() {
        return with_db([&](Db& db) -> Status {
            std::cout << new_admin_token(db) << "\n";
            std::cerr << "the operators' page now takes this token; it is shown only this once\n";
            return ok_status();
        });
    }

    int machine_list() {
        return with_db([&](Db& db) -> Status {
            for (const auto& m : list_machines(db)) {
                std::cout << "#" << m.id << "  " << terminal_safe(m.name.empty() ? "(unnamed)" : m.name)
                          << "  token " << terminal_safe(m.token_label) << "  last seen " << utc_time(m.last_seen)
                          << (m.paused ? "  PAUSED" : "") << "  queued " << m.queued;
                if (!m.version.empty() || !m.mode.empty())
                    std::cout << "  app " << terminal_safe(m.version) << " " << terminal_safe(m.mode);
                const Json& s = m.situation;
                // The contains test must come first, because reading a missing key of a constant
                // Json is undefined. dump prints whatever type of value is there, where a typed
                // read would throw on an unexpected one.
                if (s.contains("idle_sec")) std::cout << "  idle " << s["idle_sec"].dump() << " s";
                if (s.contains("manifest_size")) std::cout << "  files " << s["manifest_size"].dump();
                // value() throws on anything that is not an object, so the type is tested first.
                if (m.outcome.is_object())
                    std::cout << "  last outcome: " << (m.outcome.value("ok", false) ? "done " : "failed ")
                              << terminal_safe(text_or(m.outcome, "title"));
                std::cout << "\n";
            }
            return ok_status();
        });
    }

    int task_add(const std::string& machine_ref) {
        NewTask task;
        // The table lists --prompt as required, so it has been given by the time this runs; the
        // other options may be absent.
        task.prompt = args_.value("--prompt");
        task.title = args_.value("--title");
        task.channel = args_.value("--channel", "background");
        task.need_files = split_paths(args_.value("--files"));
        return with_db([&](Db& db) -> Status {
            auto machine = resolve_machine(db, machine_ref);
            if (!machine) return Error{machine.error()};
            auto id = add_task(db, machine->id, task, now_epoch());
            if (!id) return Error{id.error()};
            std::cout << "task " << *id << " queued for " << terminal_safe(machine->name) << " (#" << machine->id
                      << ")\n";
            return ok_status();
        });
    }

    // An empty reference lists every machine's rows.
    static Result<std::optional<std::int64_t>> machine_filter(Db& db, const std::string& machine_ref) {
        // Success with an empty optional means "no filter". It differs from the error below, which
        // a name that resolves to no machine gives, so a typing mistake does not list everything.
        if (machine_ref.empty()) return std::optional<std::int64_t>();
        auto machine = resolve_machine(db, machine_ref);
        if (!machine) return fail(machine.error());
        return std::optional<std::int64_t>(machine->id);
    }

    int task_list(const std::string& machine_ref) {
        return with_db([&](Db& db) -> Status {
            auto machine_id = machine_filter(db, machine_ref);
            if (!machine_id) return Error{machine_id.error()};
            // One reading of the clock serves both the return of expired leases and the notes, so
            // a row's status and its remaining minutes are judged at the same moment.
            const std::uint64_t now = now_epoch();
            // Must come before list_tasks, so that the rows already reflect the leases that have
            // run out. This also means that listing can change the store.
            return_expired_leases(db, *machine_id, now);
            for (const auto& t : list_tasks(db, *machine_id, args_.has("--all")))
                std::cout << t.id << "  " << terminal_safe(t.machine) << " #" << t.machine_id << "  " << t.status
                          << lease_note(t, now) << "  " << terminal_safe(t.channel) << "  " << terminal_safe(t.title)
                          << (t.summary.empty() ? "" : "  — " + terminal_safe(cut_bytes(t.summary, 200))) << "\n";
            return ok_status();
        });
    }

    int task_cancel(const std::string& id_text) {
        const auto id = parse_count(id_text);
        if (!id) return failed("a task is named by its number");
        return with_db([&](Db& db) { return cancel_task(db, *id, now_epoch()); });
    }

    // Serves both "pause" and "resume"; dispatch passes false for the latter.
    int pause(const std::string& machine_ref, bool paused) {
        return with_db([&](Db& db) -> Status {
            auto machine = resolve_machine(db, machine_ref);
            if (!machine) return Error{machine.error()};
            set_paused(db, machine->id, paused);
            std::cout << terminal_safe(machine->name) << " (#" << machine->id << ") is "
                      << (paused ? "paused" : "resumed") << "\n";
            return ok_status();
        });
    }

    int activity(const std::string& machine_ref) {
        std::size_t limit = 50;
        if (args_.has("--limit")) {
            const auto n = parse_count(args_.value("--limit"));
            // Zero is refused along with text that is no number; without --limit the newest
            // setting is the 50 above.
            if (!n || *n == 0) return failed("--limit takes a positive number");
            limit = static_cast<std::size_t>(*n);
        }
        return with_db([&](Db& db) -> Status {
            auto machine_id = machine_filter(db, machine_ref);
            if (!machine_id) return Error{machine_id.error()};
            // Without --kind an empty text is passed as the kind.
            for (const auto& e : list_events(db, *machine_id, args_.value("--kind"), limit)) {
                std::cout << utc_time(e.at) << "  " << terminal_safe(e.machine) << "  " << terminal_safe(e.kind)
                          << "  " << terminal_safe(e.summary);
                if (!e.payload.empty()) std::cout << "  [" << terminal_safe(e.payload) << "]";
                std::cout << "\n";
                // Content is the one text here that keeps its line breaks; the other fields are
                // flattened so that an event's summary stays on one line.
                if (args_.has("--full") && !e.content.empty())
                    std::cout << terminal_safe(e.content, true) << "\n";
            }
            return ok_status();
        });
    }

    Store& store_;
    const Args& args_;
};

// Fills in the options, blocks the stop signals, binds, and then serves on the calling thread
// until stopped. A bad option value returns 1 before any socket is bound.
int serve(Store& store, const std::string& database, const Args& args) {
    ServerOptions options;
    options.data_dir = args.value("--data");
    // The address run_command settled on, which may come from the folder, so it is not read from
    // the arguments again.
    options.database = database;
    options.host = args.value("--listen", "127.0.0.1");
    options.public_url = args.value("--public-url");
    options.cert_file = args.value("--cert");
    options.key_file = args.value("--key");
    options.releases_dir = args.value("--releases");
    options.log_requests = !args.has("--quiet");
    if (args.has("--port")) {
        const auto port = parse_count(args.value("--port"));
        if (!port || *port > 65535) return failed("--port takes a number from 0 to 65535");
        options.port = static_cast<int>(*port);
    } else {
        // Without --port the server uses the port that init stored in this folder.
        auto stored = store.transact([](Db& db) { return setting(db, "port"); });
        if (!stored) return failed(stored.error());
        // The outer layer was checked above; *stored is the setting itself, which may be absent.
        // An absent or unreadable one leads to kDefaultPort.
        const auto port = *stored ? parse_count(**stored) : std::nullopt;
        options.port = port ? static_cast<int>(*port) : kDefaultPort;
    }
    // From here on an option that is not given leaves the default in ServerOptions untouched.
    if (args.has("--hold")) {
        // The limit of 570 seconds stays 30 below the app's ten minutes (600), which leaves time
        // for the answer to arrive.
        const auto hold = parse_count(args.value("--hold"));
        // The app gives up on a waiting answer after ten minutes.
        if (!hold || *hold > 570) return failed("--hold takes a number of seconds from 0 to 570");
        options.plan_hold_sec = static_cast<std::uint64_t>(*hold);
    }
    if (args.has("--lease")) {
        const auto lease = parse_count(args.value("--lease"));
        if (!lease || *lease < 1) return failed("--lease takes a number of seconds from 1 on");
        options.lease_sec = static_cast<std::uint64_t>(*lease);
    }
    // Each name is paired with the address of the field it sets, so both timeouts share one check
    // and one range.
    for (const auto& [name, target] : {std::pair{"--header-timeout", &options.header_read},
                                       std::pair{"--body-timeout", &options.body_read}}) {
        if (!args.has(name)) continue;
        const auto seconds = parse_count(args.value(name));
        if (!seconds || *seconds < 1 || *seconds > 3600)
            return failed(std::string(name) + " takes a number of seconds from 1 to 3600");
        *target = std::chrono::seconds(*seconds);
    }
    if (args.has("--per-address")) {
        const auto cap = parse_count(args.value("--per-address"));
        if (!cap || *cap < 1 || *cap > 100000) return failed("--per-address takes a number from 1 to 100000");
        options.connections_per_address = static_cast<std::size_t>(*cap);
    }
    if (args.has("--threads")) {
        const auto threads = parse_count(args.value("--threads"));
        if (!threads || *threads < 1 || *threads > 1024) return failed("--threads takes a number from 1 to 1024");
        options.threads = static_cast<std::size_t>(*threads);
    }

    // Signals are taken by one waiting thread, which stops the server in an orderly way.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Must happen before the server and the waiter thread are created, because new threads inherit
    // the mask. A thread with these signals unblocked could receive one and end the process by the
    // default action, and sigwait needs them blocked as well.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto server = TeamServer::create(options);
    if (!server) return failed(server.error());
    // Binding comes before the "listening" line, so a program that waits for that line does not
    // see it when the port could not be taken.
    auto port = (*server)->bind();
    if (!port) return failed(port.error());
    // std::endl flushes at once. serve() below blocks, so a line left in the buffer of a pipe
    // would not reach its reader.
    std::cout << "listening on " << (*server)->public_url() << std::endl;
    // The default public address may not be the one browsers use when the server listens beyond
    // this machine, hence a note rather than a failure.
    if (options.host != "127.0.0.1" && options.host != "localhost" && options.public_url.empty())
        std::cerr << "velto-server: browsers will be sent to " << (*server)->public_url()
                  << "; set --public-url if they reach this server at another address\n";

    TeamServer& running = **server;
    // The thread holds a reference to the server, so it must be joined before `server` goes out of
    // scope. The signal set is copied into it.
    std::thread waiter([&running, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        running.stop();
    });
    running.serve();
    // Serving may also end on its own; wake the waiter so it can be joined.
    ::kill(::getpid(), SIGTERM);
    // If serving ended on its own, that SIGTERM lets sigwait return. If a signal had already
    // stopped the server, the waiter is past sigwait, and the extra SIGTERM merely stays pending
    // because it is blocked.
    waiter.join();
    std::cout << "stopped" << std::endl;
    return 0;
}

// Writes a new file; one that is already there is refused, never overwritten.
Status write_exclusive_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // O_CREAT with O_EXCL makes the check and the creation one step, and refuses a symbolic link
    // at this path too. The mode applies from the moment of creation, so a secret file is not
    // readable by others even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail("cannot write " + path.string() + ": " + os_error_text(errno));
    Status written = write_all(fd, text);
    if (!written) written = fail("cannot write " + path.string() + ": " + written.error());
    // Syncs only after a complete write, so that the first error is the one reported. Success
    // means the contents were handed to the disk, not just to the cache.
    if (written && ::fsync(fd) != 0) written = fail("cannot write " + path.string() + ": " + os_error_text(errno));
    ::close(fd);
    // A partly written file is removed; otherwise the next try would be refused because the file
    // exists.
    if (!written) ::unlink(path.c_str());
    return written;
}

int release_keygen(const Args& args) {
    const std::filesystem::path secret = args.value("--key");
    const std::filesystem::path pub = secret.string() + ".pub";
    std::error_code ec;
    // symlink_status looks at the link itself, so a link that points nowhere also counts as
    // existing. Both paths are tested before a key is made, so a leftover public file stops the
    // command before a secret is written.
    for (const auto& path : {secret, pub})
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            return failed(path.string() + " already exists; a release key is never overwritten");
    const ReleaseKey key = generate_release_key();
    if (Status put = write_exclusive_file(secret, secret_key_file(key), 0600); !put) return failed(put.error());
    // The two files are made as a pair: if the public one fails, the secret one just written is
    // removed and the command can be run again.
    if (Status put = write_exclusive_file(pub, public_key_file(key), 0644); !put) {
        ::unlink(secret.c_str());
        return failed(put.error());
    }
    // This one line is all that goes to standard output, so it can be captured straight into the
    // app's build setting.
    std::cout << to_base64(public_key_file(key)) << "\n";
    std::cerr << "the secret key is in " << secret.string() << " (keep it safe, off the server); the public key is in "
              << pub.string() << ".\nbuild the app with -DVELTO_UPDATE_PUBKEY= followed by the line above\n";
    return 0;
}

int release_publish(const std::vector<std::string>& operands, const Args& args) {
    // --releases wins when both are given; otherwise the releases sit in a subfolder of the data
    // folder. run_command has made sure that at least one of them is there.
    const std::filesystem::path releases = args.has("--releases")
                                               ? std::filesystem::path(args.value("--releases"))
                                               : std::filesystem::path(args.value("--data")) / "releases";
    ReleaseRequest request{.app = operands[0],
                           .version = args.value("--version"),
                           .platform = args.value("--platform", default_release_platform()),
                           .notes = args.value("--notes"),
                           .releases_dir = releases,
                           .now = now_epoch()};
    // Left unset unless the option is given, so publishing without zeph differs from giving an
    // empty path.
    if (args.has("--zeph")) request.zeph = args.value("--zeph");
    // Catches both a machine without a default platform and an empty --platform.
    if (request.platform.empty()) return failed("this machine has no platform name of its own; give --platform");
    auto key = read_secret_key_file(args.value("--key"));
    if (!key) return failed(key.error());
    auto written = publish_release(request, *key);
    if (!written) return failed(written.error());
    // Lists the names that publish_release returned, so the operator sees what was written.
    std::cout << "published " << request.version << " for " << request.platform << " in " << releases.string() << ":";
    for (const auto& name : *written) std::cout << " " << name;
    std::cout << "\n";
    return 0;
}

int run_release_command(const std::string& name, const std::vector<std::string>& operands, const Args& args) {
    // These commands run outside the try block in run_command, so an exception, for instance from
    // the filesystem library, has to be turned into exit status 1 here.
    try {
        if (name == "release keygen") return release_keygen(args);
        // Anything but keygen is taken as publish, so a third release command needs a branch of
        // its own above.
        return release_publish(operands, args);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// A usage mistake: the sentence, then how the command (or the program) is called.
int usage_error(const std::string& text, const std::string& usage) {
    // Status 2 lets a script tell a wrongly written call from a command that ran and failed, which
    // gives 1.
    std::cerr << "velto-server: " << text << "\n" << usage;
    return 2;
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
    return out;
}

int help(const std::vector<std::string>& topic) {
    if (topic.empty()) {
        std::cout << full_usage();
        return 0;
    }
    const CommandSpec* spec = find_command(topic);
    // The topic must be the whole name and nothing more: "help serve now" finds serve, but 1 word
    // is not 2, so it is reported as no command.
    if (spec && name_words(*spec) == topic.size()) {
        std::cout << command_usage(*spec);
        return 0;
    }
    // "help token" gets here because "token" alone matches no row of the table.
    if (topic.size() == 1 && kGroups.count(topic[0])) {
        std::cout << group_usage(topic[0]);
        return 0;
    }
    return usage_error("there is no command '" + join(topic, 0) + "'", "run 'velto-server --help' for the commands\n");
}

// Checks the call against its spec, from the cheapest test to the dearest: usage first, then the
// data folder, then the database. A refused call has therefore not opened a store.
int run_command(const CommandSpec& spec, const Args& args) {
    const std::string name = spec.name;
    const std::vector<std::string> operands(args.words.begin() + static_cast<std::ptrdiff_t>(name_words(spec)),
                                            args.words.end());
    const std::string usage = "usage: velto-server " + std::string(spec.usage) + "\n";
    // Comes before the check for mistakes, so help still answers when the rest of the line has an
    // unknown option.
    if (name == "help") return help(operands);
    if (!args.error.empty()) return usage_error(args.error, usage);
    if (operands.size() < spec.least_operands) return usage_error(name + " needs " + spec.needs, usage);
    // The message names the first operand too many: with most_operands 1, "pause a b" complains
    // about "b".
    if (operands.size() > spec.most_operands)
        return usage_error(name + " does not take '" + operands[spec.most_operands] + "'", usage);
    for (const auto& [option, value] : args.values) {
        (void)value;
        // The data folder and the database it names go with every command that uses the folder.
        const bool data_option = (option == "--data" || option == "--database") && spec.data != DataUse::None &&
                                 !(option == "--database" && spec.data == DataUse::NeedsOrReleases);
        // --data and --database are not in the table's lists, so they are let through here.
        // "release publish" takes --data but not --database, because it uses the folder just to
        // find its releases.
        if (!data_option && std::find(spec.options.begin(), spec.options.end(), option) == spec.options.end())
            return usage_error(name + " does not take " + option, usage);
    }
    // A stray --version is caught here as well: "serve --version" is refused, because no spec but
    // "release publish" lists that option.
    for (const auto& flag : args.flags)
        if (std::find(spec.options.begin(), spec.options.end(), flag) == spec.options.end())
            return usage_error(name + " does not take " + flag, usage);
    // Tests presence only; an empty value passes and is left to the command.
    for (const auto& option : spec.required)
        if (!args.has(option)) return usage_error(name + " needs " + option, usage);

    // help has already returned, so the one command without a data folder that gets this far is
    // "release keygen".
    if (spec.data == DataUse::None) return run_release_command(name, operands, args);
    if (spec.data == DataUse::NeedsOrReleases && !args.has("--data") && !args.has("--releases"))
        return usage_error(name + " needs --data DIR or --releases DIR", usage);
    if ((spec.data == DataUse::Needs || spec.data == DataUse::Creates) && !args.has("--data"))
        return usage_error(name + " needs --data DIR (the server's data folder)", usage);
    if (args.has("--data") && spec.data != DataUse::Creates) {
        // A mistyped folder must not become a new, empty one that answers as if nothing existed.
        const std::string data = args.value("--data");
        // With the error code, an unreadable or missing path gives false instead of an exception,
        // and so leads to the message below.
        std::error_code ec;
        if (!std::filesystem::is_directory(data, ec))
            return failed("there is no data folder at " + data + "; make one with: velto-server init --data " + data);
    }
    // Leaves before the database is looked up, so publishing works even when the folder's database
    // cannot be reached.
    if (spec.data == DataUse::NeedsOrReleases) return run_release_command(name, operands, args);

    try {
        std::string database = args.value("--database");
        // The command line wins over the database the folder names. init with an explicit
        // --database is exempt even when that value is empty, so the folder's old choice is not
        // read back just as init is about to replace it.
        if (database.empty() && !(name == "init" && args.has("--database"))) {
            auto named = database_of(args.value("--data"));
            if (!named) return failed(named.error());
            database = *named;
        }
        // An empty address is passed on as it is; one that was named must be a PostgreSQL address,
        // whether it came from the option or from the folder.
        if (!database.empty() && !is_postgres_url(database)) return failed("--database takes a postgresql:// address");
        auto store = Store::open(StoreLocation{args.value("--data"), database, 1});
        if (!store) return failed(store.error());
        if (name == "serve") return serve(**store, database, args);
        // The temporary lives until dispatch returns, and the store and arguments it refers to
        // live longer than that.
        return Commands(**store, args).dispatch(name, operands);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace

int run_cli(const std::vector<std::string>& raw) {
    const Args args = parse_args(raw);
    const CommandSpec* spec = find_command(args.words);
    // Help is answered before mistakes, missing operands or the data folder are looked at, so
    // "task add --help" works by itself.
    if (spec && args.has("--help")) {
        std::cout << command_usage(*spec);
        return 0;
    }
    if (spec) return run_command(*spec, args);
    // Reached for a group's word without a known member, such as "token" or "token foo"; complete
    // commands have returned above.
    if (!args.words.empty() && kGroups.count(args.words[0])) {
        if (args.has("--help") && args.words.size() == 1) {
            std::cout << group_usage(args.words[0]);
            return 0;
        }
        const std::string group = args.words[0];
        if (args.words.size() == 1)
            return usage_error(group + " needs one of: " + group_members(group), group_usage(group));
        // "token foo" is answered with the usage of the token commands alone, which is shorter
        // than the full list.
        return usage_error("there is no command '" + join(args.words, 0) + "'", group_usage(group));
    }
    if (!args.words.empty())
        return usage_error("there is no command '" + args.words[0] + "'", "run 'velto-server --help' for the commands\n");
    // No words are left at this point, so --help and --version concern the program itself. Both
    // are answered before a mistake elsewhere on the line is reported.
    if (args.has("--help")) {
        std::cout << full_usage();
        return 0;
    }
    if (args.has("--version")) {
        std::cout << "velto-server " << kAppVersion << "\n";
        return 0;
    }
    // A line of options alone reports its mistake, if it had one; otherwise what is missing is the
    // command.
    if (!args.error.empty()) return usage_error(args.error, "run 'velto-server --help' for the commands\n");
    return usage_error("a command is needed", full_usage());
}

}  // namespace velto::teamserver
