/*
 * Turns the words of a velto-server call into one run of a command and an exit code: 0 for
 * success, 1 for a failure while working, 2 for a wrong call. parse_args sorts the words into
 * operands, values and flags, find_command picks a row of the static command table, and
 * run_command checks the call against that row before its handler starts. The handler gets an
 * Invocation, which opens the data folder's store on first use; handlers that work on stored data
 * do so through with_db, inside one transaction. serve differs: it hands the store over to the
 * server and runs until serving ends.
 */
#include "team_server/cli/cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/files.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/version.h"
#include "team_server/accounts/accounts.h"
#include "team_server/cli/time_text.h"
#include "team_server/desk/machines.h"
#include "team_server/http/fields.h"
#include "team_server/releases/release_key.h"
#include "team_server/releases/release_publish.h"
#include "team_server/store/store.h"
#include "team_server/team_server.h"

namespace velto::teamserver {
namespace {

// The last resort of serve: used when --port is not given and the data folder holds no port
// setting that parse_count can read.
constexpr int kDefaultPort = 8740;

// A call split into its parts but not yet judged: parse_args knows which options exist, while
// run_command decides whether the chosen command takes them.
struct Args {
    // The command's name and its operands together, in the order given; run_command cuts the name
    // off the front.
    std::vector<std::string> words;
    // Keyed by the full option text with its dashes, such as "--data". An option given twice keeps
    // its last value.
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    // The first usage mistake found while reading them; empty when there was none.
    std::string error;

    // The fallback stands in for an option that was not given. One given with an empty value
    // yields the empty text instead, so callers that must tell the two apart ask has() first.
    std::string value(const std::string& name, std::string fallback = {}) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    // True for an option given with an empty value too, because it tests presence and not content.
    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
};

// One call of a command: its options, its operands, and the data folder's store once opened.
struct Invocation {
    // The operands are moved in, but the options are kept by reference.
    Invocation(const Args& given, std::vector<std::string> words) : args(given), operands(std::move(words)) {}

    // Must outlive this object; run_cli's own Args does, as it lives until the command has
    // returned.
    const Args& args;
    std::vector<std::string> operands;
    // The database the data folder uses ("" for its own SQLite file).
    std::string database;

    // For commands whose operand is optional, such as task list and activity. Commands with a
    // required operand index directly, relying on least_operands having been checked.
    std::string operand_or_empty(std::size_t i) const { return i < operands.size() ? operands[i] : std::string(); }

    // The data folder's store, opened on first use with room for `connections` steps at once.
    Result<Store*> store(std::size_t connections = 1) {
        // The first call settles the database and the number of connections; later calls return
        // the same store and ignore their argument. So `database` has to be set before this runs,
        // which run_command does ahead of the handler. After a failed opening nothing is kept, and
        // another call would try again.
        if (!store_) {
            auto opened = Store::open(StoreLocation{args.value("--data"), database, connections});
            if (!opened) return Error{opened.error()};
            store_ = std::move(*opened);
        }
        // A borrowed pointer: the store still belongs to this Invocation until take_store is
        // called.
        return store_.get();
    }
    // Leaves store_ empty, so a later call of store() would open a second store. serve calls this
    // once, after its last use of store().
    std::unique_ptr<Store> take_store() { return std::move(store_); }

private:
    std::unique_ptr<Store> store_;
};

// Machines, users and agents write these texts; the operator's terminal must not obey them.
std::string terminal_safe(std::string_view text, bool keep_newlines = false) {
    // lossy_utf8 runs first, then each control byte becomes one space, tabs and the escape byte
    // included: an escape byte followed by "[31m" prints as " [31m". Bytes from 0x80 up pass
    // unchanged, since they belong to multi-byte characters. Line feeds survive just where the
    // caller asks, otherwise a text could break a listing's one-line rows.
    std::string out;
    for (char c : lossy_utf8(text)) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n' && keep_newlines) out += c;
        else if (b < 0x20 || b == 0x7F) out += ' ';
        else out += c;
    }
    return out;
}

// A free port on the loopback address, found by letting the system choose one.
std::optional<int> free_local_port() {
    // Port 0 in bind makes the system pick an unused port, and getsockname then reads back which
    // one it was. The socket is closed before the function returns, so the number is merely known,
    // not held. Failure at any step gives an empty result.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::optional<int> port;
    // getsockname overwrites addr, so sin_port holds the chosen port just when both calls
    // succeeded. It comes in network byte order, hence ntohs.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// "leased until …" for a task out with its machine; "back in the queue" for one whose lease ran out.
std::string lease_note(const TaskInfo& t, std::uint64_t now) {
    // The minutes are rounded up, so a lease with seconds left does not read as 0: 61 s gives (61
    // + 59) / 60 = 2, and 60 s gives 119 / 60 = 1. A lease already past counts as 0, because the
    // subtraction is unsigned and would wrap to a huge number.
    if (t.status == "delivered" && t.lease_until) {
        const std::uint64_t left = *t.lease_until > now ? *t.lease_until - now : 0;
        return " (leased until " + utc_time(*t.lease_until) + ", " + std::to_string((left + 59) / 60) + " min left)";
    }
    // A queued task that was handed out before has come back, and handed_out is the number shown.
    // A task still waiting for its first hand-out has 0 there and gets no note.
    if (t.status == "queued" && t.handed_out > 0)
        return " (lease ran out " + std::to_string(t.handed_out) + (t.handed_out == 1 ? " time" : " times") +
               "; back in the queue)";
    return {};
}

// The file standard output goes to, when it goes to one: a secret written there is kept there, and
// the operator is told where.
std::optional<std::string> output_file() {
    struct stat st {};
    // A terminal or a pipe is not a regular file and gives an empty result, so kept_note then says
    // that the secret is shown once.
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::error_code ec;
    // On Linux this link names the file behind descriptor 1. The shell opened it, so its path is
    // not among the program's arguments.
    auto path = std::filesystem::read_symlink("/proc/self/fd/1", ec);
    if (ec || path.empty()) return std::nullopt;
    return terminal_safe(path.string());
}

// Where a secret just printed can be found again: only where it was written.
std::string kept_note() {
    const auto file = output_file();
    return file ? "it is kept in " + *file + " and shown nowhere else" : "it is shown only this once";
}

// What a listing says when it has nothing to list.
void nothing_listed(const std::string& sentence) { std::cout << sentence << "\n"; }

// The common end of a command that was called properly but could not do its work: one line on
// standard error and exit code 1. Wrong calls go through usage_error, which returns 2.
int failed(const std::string& text) {
    std::cerr << "velto-server: " << text << "\n";
    return 1;
}

// Runs `fn` in one transaction of the data folder's store; a Result it returns is reported as the
// command's failure.
template <class Fn>
int with_db(Invocation& in, Fn&& fn) {
    // Two layers can fail: the outer result is the transaction's own, the inner one is what `fn`
    // returned. Both are tested, outer first, because the inner one exists just when the outer
    // succeeded. `fn` therefore has to return a Status or another Result.
    auto store = in.store();
    if (!store) return failed(store.error());
    auto result = (*store)->transact([&](Db& db) { return fn(db); });
    if (!result) return failed(result.error());
    if (!*result) return failed(result->error());
    return 0;
}

int init(Invocation& in) {
    // The store comes first: it makes the folder the settings go into.
    if (auto store = in.store(); !store) return failed(store.error());
    // Tests presence rather than content, so an empty --database is saved too and takes the folder
    // back to its own SQLite file. Without the option, the folder's saved choice is left as it is.
    if (in.args.has("--database")) {
        if (auto saved = set_database_of(in.args.value("--data"), in.args.value("--database")); !saved)
            return failed(saved.error());
    }
    // Reuses the store opened above, since Invocation keeps it.
    return with_db(in, [&](Db& db) -> Status {
        // A port already saved is printed again and not replaced, so running init a second time on
        // a folder leaves its address alone. serve reads the same setting when it gets no --port.
        auto port = setting(db, "port");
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

int token_add(Invocation& in) {
    return with_db(in, [&](Db& db) -> Status {
        // The token goes alone to standard output and the remark to standard error. Redirecting
        // the output to a file thus stores just the token, and kept_note then names that file.
        const auto made = add_token(db, in.args.value("--label", "app"), now_epoch());
        std::cout << made.token << "\n";
        std::cerr << "token " << made.id << " made; " << kept_note() << "\n";
        return ok_status();
    });
}

int token_list(Invocation& in) {
    return with_db(in, [&](Db& db) -> Status {
        const auto tokens = list_tokens(db);
        if (tokens.empty())
            nothing_listed("no tokens yet; make one with: velto-server token add --data " +
                           terminal_safe(in.args.value("--data")));
        // Labels, emails and brands come from outside the program and pass through terminal_safe;
        // the numbers and times are made here and need no cleaning.
        for (const auto& t : tokens)
            std::cout << t.id << "  " << terminal_safe(t.label) << "  "
                      << (t.email.empty() ? "not linked" : "linked to " + terminal_safe(t.email))
                      << (t.brand.empty() ? "" : " (brand " + terminal_safe(t.brand) + ")")
                      << (t.revoked ? "  revoked" : "") << "  made " << utc_time(t.created_at) << "\n";
        return ok_status();
    });
}

int token_revoke(Invocation& in) {
    // Indexing without a test relies on run_command having refused calls with fewer than
    // least_operands operands. A handler that reads operands[i] needs a table row that guarantees
    // it.
    const std::string& id_text = in.operands[0];
    const auto id = parse_count(id_text);
    if (!id) return failed("a token is named by its number");
    const int status = with_db(in, [&](Db& db) { return revoke_token(db, *id); });
    // Printed after with_db has returned 0, so the line appears once the transaction has succeeded
    // and not before.
    if (status == 0) std::cout << "token " << *id << " revoked; the app that used it can no longer reach the server\n";
    return status;
}

int token_link(Invocation& in) {
    const std::string& id_text = in.operands[0];
    const std::string& email_text = in.operands[1];
    const auto id = parse_count(id_text);
    if (!id) return failed("a token is named by its number");
    // Filled in during the transaction and printed after it, so that a failed transaction leaves
    // no message claiming the link was made.
    std::string said;
    const int status = with_db(in, [&](Db& db) -> Status {
        auto email = check_email(email_text);
        if (!email) return Error{email.error()};
        bool found = false;
        // The token is looked up before account_for_email is called, so a mistyped ID ends the
        // command without reaching the step that can make an account.
        for (const auto& t : list_tokens(db)) found = found || t.id == *id;
        if (!found) return fail("there is no token with id " + id_text);
        auto account = account_for_email(db, *email, now_epoch());
        if (in.args.has("--brand")) {
            auto brand = check_brand(in.args.value("--brand"));
            if (!brand) return Error{brand.error()};
            set_brand(db, account.id, *brand);
            said = "token " + std::to_string(*id) + " linked to " + terminal_safe(*email) + " (brand " +
                   terminal_safe(*brand) + ")";
        } else {
            said = "token " + std::to_string(*id) + " linked to " + terminal_safe(*email);
        }
        link_token(db, *id, account.id);
        return ok_status();
    });
    if (status == 0) std::cout << said << "\n";
    return status;
}

int account_list(Invocation& in) {
    return with_db(in, [&](Db& db) -> Status {
        const auto accounts = list_accounts(db);
        if (accounts.empty()) nothing_listed("no accounts yet; linking a token makes its account");
        for (const auto& a : accounts)
            std::cout << a.id << "  " << terminal_safe(a.email) << "  "
                      << (a.brand.empty() ? "no brand yet" : "brand " + terminal_safe(a.brand)) << "\n";
        return ok_status();
    });
}

int account_brand(Invocation& in) {
    const std::string& email_text = in.operands[0];
    const std::string& brand_text = in.operands[1];
    std::string said;
    const int status = with_db(in, [&](Db& db) -> Status {
        auto email = check_email(email_text);
        if (!email) return Error{email.error()};
        auto brand = check_brand(brand_text);
        if (!brand) return Error{brand.error()};
        // Compares with the checked form of the email, not with the text as typed. Unlike token
        // link, this command does not make a missing account; it falls through to the failure
        // below.
        for (const auto& a : list_accounts(db))
            if (a.email == *email) {
                set_brand(db, a.id, *brand);
                said = "the brand of " + terminal_safe(*email) + " is now " + terminal_safe(*brand);
                return ok_status();
            }
        return fail("there is no account for " + *email);
    });
    if (status == 0) std::cout << said << "\n";
    return status;
}

int admin_token(Invocation& in) {
    return with_db(in, [&](Db& db) -> Status {
        // As in token add, the secret alone goes to standard output and the explanation to
        // standard error.
        std::cout << new_admin_token(db) << "\n";
        std::cerr << "the operators' page now takes this token; " << kept_note() << "\n";
        return ok_status();
    });
}

int machine_list(Invocation& in) {
    return with_db(in, [&](Db& db) -> Status {
        const auto machines = list_machines(db);
        if (machines.empty()) nothing_listed("no machines yet; a machine shows here once its app has asked for work");
        for (const auto& m : machines) {
            std::cout << "#" << m.id << "  " << terminal_safe(m.name.empty() ? "(unnamed)" : m.name) << "  token "
                      << terminal_safe(m.token_label) << "  last seen " << utc_time(m.last_seen)
                      << (m.paused ? "  PAUSED" : "") << "  queued " << m.queued;
            if (!m.version.empty() || !m.mode.empty())
                std::cout << "  app " << terminal_safe(m.version) << " " << terminal_safe(m.mode);
            // What the machine reported about itself. Either key can be absent, so each is tested
            // before it is read and its column is left out when missing.
            const Json& s = m.situation;
            if (s.contains("idle_sec")) std::cout << "  idle " << s["idle_sec"].dump() << " s";
            if (s.contains("manifest_size")) std::cout << "  files " << s["manifest_size"].dump();
            // Anything but an object means there is no outcome to show. An outcome without an "ok"
            // field counts as failed, because that is the default given to value().
            if (m.outcome.is_object())
                std::cout << "  last outcome: " << (m.outcome.value("ok", false) ? "done " : "failed ")
                          << terminal_safe(text_or(m.outcome, "title"));
            std::cout << "\n";
        }
        return ok_status();
    });
}

int task_add(Invocation& in) {
    const std::string& machine_ref = in.operands[0];
    NewTask task;
    // run_command has already made sure that --prompt was given. The title stays empty when not
    // given, and the channel falls back to "background".
    task.prompt = in.args.value("--prompt");
    task.title = in.args.value("--title");
    task.channel = in.args.value("--channel", "background");
    task.need_files = split_paths(in.args.value("--files"));
    return with_db(in, [&](Db& db) -> Status {
        // The reference is resolved inside the same transaction that adds the task, so both steps
        // see one state of the database.
        auto machine = resolve_machine(db, machine_ref);
        if (!machine) return Error{machine.error()};
        auto id = add_task(db, machine->id, task, now_epoch());
        if (!id) return Error{id.error()};
        std::cout << "task " << *id << " queued for " << terminal_safe(machine->name) << " (#" << machine->id << ")\n";
        return ok_status();
    });
}

// An empty reference lists every machine's rows.
Result<std::optional<std::int64_t>> machine_filter(Db& db, const std::string& machine_ref) {
    // The result has two layers: an error when the reference names no machine, and an empty
    // optional when no machine was asked for. Keeping them apart stops a mistyped name from
    // silently listing everything.
    if (machine_ref.empty()) return std::optional<std::int64_t>();
    auto machine = resolve_machine(db, machine_ref);
    if (!machine) return fail(machine.error());
    return std::optional<std::int64_t>(machine->id);
}

int task_list(Invocation& in) {
    const std::string machine_ref = in.operand_or_empty(0);
    return with_db(in, [&](Db& db) -> Status {
        auto machine_id = machine_filter(db, machine_ref);
        if (!machine_id) return Error{machine_id.error()};
        // One reading of the clock serves both the return of expired leases and lease_note, so a
        // row cannot be judged by two different times.
        const std::uint64_t now = now_epoch();
        // Has to come before list_tasks: a task whose lease has run out should be listed as back
        // in the queue, not as still delivered. This makes the listing a command that can also
        // write to the database.
        return_expired_leases(db, *machine_id, now);
        const bool all = in.args.has("--all");
        const auto tasks = list_tasks(db, *machine_id, all);
        if (tasks.empty())
            nothing_listed(std::string(all ? "no tasks yet" : "no queued tasks") +
                           (machine_ref.empty() ? "" : " for " + terminal_safe(machine_ref)));
        // The summary is cut to 200 bytes before terminal_safe sees it, so the cleaning has the
        // last word on what is printed.
        for (const auto& t : tasks)
            std::cout << t.id << "  " << terminal_safe(t.machine) << " #" << t.machine_id << "  " << t.status
                      << lease_note(t, now) << "  " << terminal_safe(t.channel) << "  " << terminal_safe(t.title)
                      << (t.summary.empty() ? "" : "  — " + terminal_safe(cut_bytes(t.summary, 200))) << "\n";
        return ok_status();
    });
}

int task_cancel(Invocation& in) {
    const std::string& id_text = in.operands[0];
    const auto id = parse_count(id_text);
    if (!id) return failed("a task is named by its number");
    const int status = with_db(in, [&](Db& db) { return cancel_task(db, *id, now_epoch()); });
    if (status == 0) std::cout << "task " << *id << " cancelled\n";
    return status;
}

// The shared body of pause and resume, which differ in the flag alone. The machine's stored name
// and ID are printed back, so the operator sees which machine a reference such as "#7" meant.
int set_pause(Invocation& in, bool paused) {
    const std::string& machine_ref = in.operands[0];
    return with_db(in, [&](Db& db) -> Status {
        auto machine = resolve_machine(db, machine_ref);
        if (!machine) return Error{machine.error()};
        set_paused(db, machine->id, paused);
        std::cout << terminal_safe(machine->name) << " (#" << machine->id << ") is " << (paused ? "paused" : "resumed")
                  << "\n";
        return ok_status();
    });
}

int activity(Invocation& in) {
    const std::string machine_ref = in.operand_or_empty(0);
    // The number of events shown without --limit. Zero is refused below, along with texts that
    // parse_count cannot read.
    std::size_t limit = 50;
    if (in.args.has("--limit")) {
        const auto n = parse_count(in.args.value("--limit"));
        if (!n || *n == 0) return failed("--limit takes a positive number");
        limit = static_cast<std::size_t>(*n);
    }
    return with_db(in, [&](Db& db) -> Status {
        auto machine_id = machine_filter(db, machine_ref);
        if (!machine_id) return Error{machine_id.error()};
        const auto events = list_events(db, *machine_id, in.args.value("--kind"), limit);
        if (events.empty()) nothing_listed("no activity yet");
        for (const auto& e : events) {
            std::cout << utc_time(e.at) << "  " << terminal_safe(e.machine) << "  " << terminal_safe(e.kind) << "  "
                      << terminal_safe(e.summary);
            if (!e.payload.empty()) std::cout << "  [" << terminal_safe(e.payload) << "]";
            std::cout << "\n";
            // The content is the one text here that keeps its line feeds, because it is printed as
            // a block of its own under the event's row. It appears just with --full.
            if (in.args.has("--full") && !e.content.empty()) std::cout << terminal_safe(e.content, true) << "\n";
        }
        return ok_status();
    });
}

int pause(Invocation& in) { return set_pause(in, true); }

int resume(Invocation& in) { return set_pause(in, false); }

int serve(Invocation& in) {
    // Each option below is checked before signals are blocked or the store is opened, so a bad
    // number ends the call with nothing to undo. Options that are not given leave the defaults of
    // ServerOptions in place.
    const Args& args = in.args;
    ServerOptions options;
    options.data_dir = args.value("--data");
    options.database = in.database;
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
    }
    // The limit of 570 s keeps 30 s clear of the app's ten minutes (600 s), so the server's answer
    // can arrive before the app gives up.
    if (args.has("--hold")) {
        const auto hold = parse_count(args.value("--hold"));
        // The app gives up on a waiting answer after ten minutes.
        if (!hold || *hold > 570) return failed("--hold takes a number of seconds from 0 to 570");
        options.plan_hold_sec = static_cast<std::uint64_t>(*hold);
    }
    // The same idea with a shorter clock: 55 s leaves 5 s before a proxy's usual 60 s.
    if (args.has("--wait")) {
        const auto wait = parse_count(args.value("--wait"));
        // Proxies in front commonly give up on an answer after 60 s.
        if (!wait || *wait > 55) return failed("--wait takes a number of seconds from 0 to 55");
        options.plan_wait_sec = static_cast<std::uint64_t>(*wait);
    }
    if (args.has("--lease")) {
        const auto lease = parse_count(args.value("--lease"));
        if (!lease || *lease < 1) return failed("--lease takes a number of seconds from 1 on");
        options.lease_sec = static_cast<std::uint64_t>(*lease);
    }
    // Pairs each option with the address of the field it sets, so that both timeouts share one
    // check. The two fields need the same type, since a braced list takes elements of a single
    // type.
    for (const auto& [name, target] :
         {std::pair{"--header-timeout", &options.header_read}, std::pair{"--body-timeout", &options.body_read}}) {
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
    if (args.has("--db-connections")) {
        const auto connections = parse_count(args.value("--db-connections"));
        if (!connections || *connections < 1 || *connections > 1024)
            return failed("--db-connections takes a number from 1 to 1024");
        options.database_connections = static_cast<std::size_t>(*connections);
    }

    // Request threads free what a request took; handing each such bit straight back to the system
    // (and flushing every processor's address cache for it) cost as much as the request itself.
    mallopt(M_TRIM_THRESHOLD, 8 << 20);

    // Signals are taken by one waiting thread, which stops the server in an orderly way; every
    // thread started from here on (the store's too) leaves them to it.
    sigset_t stop_signals;
    // The set is used twice: to block the signals here, and to name what the waiter thread waits
    // for. sigemptyset has to come first, as a sigset_t has no defined content before it.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A blocked signal stays pending until sigwait collects it; unblocked, SIGINT and SIGTERM
    // would by default end the process at once. A new thread inherits the mask of its creator,
    // which is why this precedes the opening of the store.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The command line's store is the server's: one per process.
    auto store = in.store(database_connections(options));
    if (!store) return failed(store.error());
    // Comes after the opening because the saved port lives in the database. The order of choice is
    // --port, then the port init saved, then kDefaultPort.
    if (!args.has("--port")) {
        auto stored = (*store)->transact([](Db& db) { return setting(db, "port"); });
        if (!stored) return failed(stored.error());
        // transact wraps what the callback returns, so `stored` is a result holding an optional
        // text: the first * reaches the optional, the second the text.
        const auto port = *stored ? parse_count(**stored) : std::nullopt;
        options.port = port ? static_cast<int>(*port) : kDefaultPort;
    }

    // From here on the server owns the store, and this Invocation has none.
    auto server = TeamServer::create(options, in.take_store());
    if (!server) return failed(server.error());
    // Binding comes before the waiter thread exists, so a port that is taken can end the call with
    // a plain return.
    auto port = (*server)->bind();
    if (!port) return failed(port.error());
    // std::endl flushes, so a program reading this through a pipe sees the address while the
    // server is still running.
    std::cout << "listening on " << (*server)->public_url() << std::endl;
    // With a listening address other than the local ones and no --public-url, the address browsers
    // are sent to is the server's own idea of it, which the operator should know. A warning and
    // not a failure: serving goes on.
    if (options.host != "127.0.0.1" && options.host != "localhost" && options.public_url.empty())
        std::cerr << "velto-server: browsers will be sent to " << (*server)->public_url()
                  << "; set --public-url if they reach this server at another address\n";

    TeamServer& running = **server;
    // Takes its own copy of the signal set and a reference to the server, which stays valid
    // because the thread is joined before `server` goes out of scope. The thread must be joined on
    // every way out, since destroying a joinable std::thread terminates the program.
    std::thread waiter([&running, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        running.stop();
    });
    // Blocks the main thread until the server stops, through the waiter's stop() or for a reason
    // of its own.
    running.serve();
    // Serving may also end on its own; wake the waiter so it can be joined.
    ::kill(::getpid(), SIGTERM);
    // If a signal had already woken the waiter, the extra SIGTERM just stays pending, because this
    // thread and those started after the block keep it blocked. It does not cut off the lines
    // below.
    waiter.join();
    // What the database cost, for whoever sizes it.
    if (const auto trips = running.database_round_trips()) std::cout << trips << " database round trips" << std::endl;
    std::cout << "stopped" << std::endl;
    return 0;
}

// Writes a new file; one that is already there is refused, never overwritten.
Status write_exclusive_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // O_CREAT with O_EXCL makes the system itself refuse an existing name, a symbolic link
    // included, with no gap between test and creation. The mode applies from the moment the file
    // exists, so a key written with 0600 is at no point open to other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail("cannot write " + path.string() + ": " + os_error_text(errno));
    Status written = write_all(fd, text);
    if (!written) written = fail("cannot write " + path.string() + ": " + written.error());
    // Asks the system to bring the text to the disk before success is reported. errno is turned
    // into text at once, before close or unlink can change it.
    if (written && ::fsync(fd) != 0) written = fail("cannot write " + path.string() + ": " + os_error_text(errno));
    ::close(fd);
    // Removes a half-written file, so that a retry is not refused because of it. This is reached
    // just when the open above created the file, so a file that was there before is not touched.
    if (!written) ::unlink(path.c_str());
    return written;
}

int release_keygen(Invocation& in) {
    const Args& args = in.args;
    const std::filesystem::path secret = args.value("--key");
    const std::filesystem::path pub = secret.string() + ".pub";
    std::error_code ec;
    // Both names are tested before a key is made, so an existing .pub file stops the command
    // before the secret is written. symlink_status looks at the link itself, so a link to a
    // missing target counts as existing too. write_exclusive_file refuses again if a file appears
    // in between.
    for (const auto& path : {secret, pub})
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            return failed(path.string() + " already exists; a release key is never overwritten");
    const ReleaseKey key = generate_release_key();
    // The secret goes first, with access for its owner alone; the public part is readable by
    // everyone.
    if (Status put = write_exclusive_file(secret, secret_key_file(key), 0600); !put) return failed(put.error());
    // If the public file cannot be written, the secret is removed again. Otherwise half a pair
    // would stay behind and block the next attempt with the same name.
    if (Status put = write_exclusive_file(pub, public_key_file(key), 0644); !put) {
        ::unlink(secret.c_str());
        return failed(put.error());
    }
    // The base64 line alone goes to standard output, so it can be captured straight into the build
    // setting; the explanation goes to standard error.
    std::cout << to_base64(public_key_file(key)) << "\n";
    std::cerr << "the secret key is in " << secret.string() << " (keep it safe, off the server); the public key is in "
              << pub.string() << ".\nbuild the app with -DVELTO_UPDATE_PUBKEY= followed by the line above\n";
    return 0;
}

int release_publish(Invocation& in) {
    const Args& args = in.args;
    const auto& operands = in.operands;
    // --releases wins when both folders are given. Otherwise the files go to "releases" under the
    // data folder, which run_command has made sure was named.
    const std::filesystem::path releases = args.has("--releases")
                                               ? std::filesystem::path(args.value("--releases"))
                                               : std::filesystem::path(args.value("--data")) / "releases";
    ReleaseRequest request{.app = operands[0],
                           .version = args.value("--version"),
                           .platform = args.value("--platform", default_release_platform()),
                           .notes = args.value("--notes"),
                           .releases_dir = releases,
                           .now = now_epoch()};
    // Set just when the option is given, so a request without zeph stays apart from one that names
    // a file.
    if (args.has("--zeph")) request.zeph = args.value("--zeph");
    // Catches a machine for which default_release_platform gives no name, as well as an empty
    // --platform.
    if (request.platform.empty()) return failed("this machine has no platform name of its own; give --platform");
    auto key = read_secret_key_file(args.value("--key"));
    if (!key) return failed(key.error());
    auto written = publish_release(request, *key);
    if (!written) return failed(written.error());
    // Printed after publish_release has succeeded; the names that follow are those it returned.
    std::cout << "published " << request.version << " for " << request.platform << " in " << releases.string() << ":";
    for (const auto& name : *written) std::cout << " " << name;
    std::cout << "\n";
    return 0;
}

// Declared ahead because the table refers to help, while help reads the table through full_usage
// and find_command.
int help(Invocation& in);

// How a command uses the data folder: not at all, only when it exists, or it makes it (init);
// the release commands take it or a releases folder of their own.
enum class DataUse { None, Needs, Creates, NeedsOrReleases };

// takes_value tells parse_args whether the next word belongs to the option, so a wrong setting
// here shifts the reading of the words that follow.
struct Option {
    const char* name;
    bool takes_value;
};
// value and flag keep the table rows short and state the kind by name instead of a bare true or
// false.
constexpr Option value(const char* name) { return {name, true}; }
constexpr Option flag(const char* name) { return {name, false}; }

// One row of the command table. The rows use designated initializers, which C++ requires in the
// order of declaration, so moving a field here means reordering the rows as well.
struct Command {
    // One or two words separated by a single space; find_command and is_group compare it
    // literally.
    const char* name;
    // What follows "velto-server" in the command's usage line.
    const char* usage;
    // Written without a full stop, since command_usage adds one.
    const char* about;
    // Returns the exit code of the process. run_command calls it after its checks, except for
    // help, which is run before them.
    int (*run)(Invocation&);
    // Leaves out --data and --database: option_of adds those according to `data`.
    std::vector<Option> options = {};
    // Both counts default to 0, so a row that names neither refuses operands.
    std::size_t least_operands = 0;
    std::size_t most_operands = 0;
    // What a call with too few operands lacks, as a sentence's end: "needs ...".
    const char* needs = "";
    DataUse data = DataUse::Needs;
    // Options the command cannot do without.
    std::vector<std::string> required = {};
};

constexpr const char* kMachineOperand = "a MACHINE (its name or #ID)";

// Every command: its name, usage, options and handler.
const std::vector<Command>& commands() {
    // Built on the first call and kept until the program ends. Pointers to its rows and options
    // are handed around freely, which holds because the table is const and does not move.
    static const std::vector<Command> table = {
        {.name = "serve",
         .usage = "serve --data DIR [--listen ADDR] [--port N] [--public-url URL] [--cert FILE --key FILE]\n"
                  "      [--releases DIR] [--hold SECONDS] [--wait SECONDS] [--lease SECONDS] [--threads N] [--quiet]\n"
                  "      [--header-timeout SECONDS] [--body-timeout SECONDS] [--per-address N] [--db-connections N]",
         .about = "answer the app, the browser pages and the operators' page",
         .run = serve,
         .options = {value("--listen"), value("--port"), value("--public-url"), value("--cert"), value("--key"),
                     value("--releases"), value("--hold"), value("--wait"), value("--lease"), value("--threads"),
                     flag("--quiet"), value("--header-timeout"), value("--body-timeout"), value("--per-address"),
                     value("--db-connections")}},
        {.name = "init",
         .usage = "init --data DIR [--database URL]",
         .about = "create the data folder and keep a free local port for it (and the PostgreSQL database every\n"
                  "      command of this folder uses)",
         .run = init,
         .data = DataUse::Creates},
        {.name = "token add",
         .usage = "token add --data DIR [--label TEXT]",
         .about = "make an access token for the app (shown once)",
         .run = token_add,
         .options = {value("--label")}},
        {.name = "token list", .usage = "token list --data DIR", .about = "list the access tokens", .run = token_list},
        {.name = "token revoke",
         .usage = "token revoke ID --data DIR",
         .about = "revoke an access token",
         .run = token_revoke,
         .least_operands = 1,
         .most_operands = 1,
         .needs = "a token ID (see token list)"},
        {.name = "token link",
         .usage = "token link ID EMAIL --data DIR [--brand NAME]",
         .about = "link a token to an account without the browser",
         .run = token_link,
         .options = {value("--brand")},
         .least_operands = 2,
         .most_operands = 2,
         .needs = "a token ID and the account's EMAIL"},
        {.name = "account list", .usage = "account list --data DIR", .about = "list the accounts", .run = account_list},
        {.name = "account brand",
         .usage = "account brand EMAIL NAME --data DIR",
         .about = "name or rename an account's brand",
         .run = account_brand,
         .least_operands = 2,
         .most_operands = 2,
         .needs = "the account's EMAIL and the brand NAME"},
        {.name = "admin-token",
         .usage = "admin-token --data DIR",
         .about = "make a new token for the operators' page (shown once)",
         .run = admin_token},
        {.name = "machine list",
         .usage = "machine list --data DIR",
         .about = "list the machines with their last situation",
         .run = machine_list},
        {.name = "task add",
         .usage = "task add MACHINE --prompt TEXT --data DIR [--title TEXT] [--channel NAME] [--files PATH,PATH]",
         .about = "queue a task for a machine",
         .run = task_add,
         .options = {value("--prompt"), value("--title"), value("--channel"), value("--files")},
         .least_operands = 1,
         .most_operands = 1,
         .needs = kMachineOperand,
         .required = {"--prompt"}},
        {.name = "task list",
         .usage = "task list [MACHINE] --data DIR [--all]",
         .about = "list the queued tasks (--all: every task)",
         .run = task_list,
         .options = {flag("--all")},
         .most_operands = 1},
        {.name = "task cancel",
         .usage = "task cancel ID --data DIR",
         .about = "cancel a queued task",
         .run = task_cancel,
         .least_operands = 1,
         .most_operands = 1,
         .needs = "a task ID (see task list)"},
        {.name = "pause",
         .usage = "pause MACHINE --data DIR",
         .about = "hold a machine back until it is resumed",
         .run = pause,
         .least_operands = 1,
         .most_operands = 1,
         .needs = kMachineOperand},
        {.name = "resume",
         .usage = "resume MACHINE --data DIR",
         .about = "let a paused machine work again",
         .run = resume,
         .least_operands = 1,
         .most_operands = 1,
         .needs = kMachineOperand},
        {.name = "activity",
         .usage = "activity [MACHINE] --data DIR [--kind KIND] [--limit N] [--full]",
         .about = "show the machines' latest activity",
         .run = activity,
         .options = {value("--kind"), value("--limit"), flag("--full")},
         .most_operands = 1},
        {.name = "release keygen",
         .usage = "release keygen --key FILE",
         .about = "make a release signing key: FILE (secret) and FILE.pub; prints the app's build setting",
         .run = release_keygen,
         .options = {value("--key")},
         .data = DataUse::None,
         .required = {"--key"}},
        {.name = "release publish",
         .usage = "release publish FILE --version X --key FILE (--data DIR | --releases DIR)\n"
                  "      [--zeph FILE] [--platform NAME] [--notes TEXT]",
         .about = "sign the app (and zeph) and make them the update feed's newest release",
         .run = release_publish,
         .options = {value("--version"), value("--key"), value("--zeph"), value("--platform"), value("--notes"),
                     value("--releases")},
         .least_operands = 1,
         .most_operands = 1,
         .needs = "the app's FILE",
         .data = DataUse::NeedsOrReleases,
         .required = {"--version", "--key"}},
        {.name = "help",
         .usage = "help [COMMAND]",
         .about = "show how to call velto-server or one of its commands",
         .run = help,
         .most_operands = 2,
         .data = DataUse::None},
    };
    return table;
}

// Options of every command of a data folder.
constexpr Option kDataOptions[] = {value("--data"), value("--database")};
// The program's own flags; a command's option of the same name (release publish --version) wins.
constexpr Option kProgramOptions[] = {flag("--help"), flag("--version")};

const Option* option_of(const Command& command, const std::string& name) {
    // The command's own options come first, then the folder options as far as its DataUse allows:
    // none for DataUse::None, and no --database for release publish, which works on files. The
    // pointer leads into static data and stays valid.
    for (const auto& o : command.options)
        if (name == o.name) return &o;
    if (command.data != DataUse::None)
        for (const auto& o : kDataOptions)
            if (name == o.name && !(name == "--database" && command.data == DataUse::NeedsOrReleases)) return &o;
    return nullptr;
}

// What an option is, seen from the command named so far (if any), else from the program or any command.
const Option* find_option(const Command* command, const std::string& name) {
    // The named command is asked first because one name can have two kinds: --version takes a
    // value after "release publish" but is a plain flag of the program elsewhere.
    if (command)
        if (const Option* o = option_of(*command, name)) return o;
    for (const auto& o : kProgramOptions)
        if (name == o.name) return &o;
    for (const auto& o : kDataOptions)
        if (name == o.name) return &o;
    // Looks through the other commands too, so that an option in the wrong place still consumes
    // its value. run_command can then say that the command does not take it, instead of stumbling
    // over the value as a stray operand.
    for (const auto& c : commands())
        for (const auto& o : c.options)
            if (name == o.name) return &o;
    return nullptr;
}

std::size_t name_words(const Command& command) {
    // Counts the spaces and adds one: "release publish" has one space and gives 2, "admin-token"
    // has none and gives 1.
    return static_cast<std::size_t>(std::count(command.name, command.name + std::strlen(command.name), ' ')) + 1;
}

// The command named by the leading words, the longest name first.
const Command* find_command(const std::vector<std::string>& words) {
    const Command* found = nullptr;
    std::size_t found_words = 0;
    for (const auto& command : commands()) {
        const std::size_t n = name_words(command);
        // Skips names longer than the words at hand, which also keeps words[i] in range, and names
        // no longer than the best match so far.
        if (n > words.size() || n <= found_words) continue;
        std::string leading;
        // For the words "task", "list", "box" and a two-word name this builds "task list"; "box"
        // is left over and becomes an operand.
        for (std::size_t i = 0; i < n; ++i) leading += (i ? " " : "") + words[i];
        if (leading == command.name) {
            found = &command;
            found_words = n;
        }
    }
    return found;
}

// A group of commands ("token" for "token add", ...).
bool is_group(const std::string& word) {
    // The added space demands a whole first word: "token" matches "token add", while "tok" matches
    // nothing, and neither does "pause", which is a command by itself.
    for (const auto& command : commands())
        if (std::string(command.name).starts_with(word + " ")) return true;
    return false;
}

std::string full_usage() {
    std::string text =
        "usage: velto-server COMMAND [ARGUMENTS] [OPTIONS]\n"
        "       velto-server COMMAND --help\n"
        "       velto-server --help | --version\n\n"
        "The team server VELTO asks for work, and its operators' commands. Every command but\n"
        "release keygen works on one data folder, which init creates.\n\ncommands:\n";
    for (const auto& command : commands())
        text += std::string("  ") + command.usage + "\n      " + command.about + "\n";
    text +=
        "\nMACHINE is a machine's name as it reports it, or #ID. Every command of a data folder takes\n"
        "--database URL (postgresql://...) to use that database instead of the one the folder names.\n";
    return text;
}

std::string command_usage(const Command& command) {
    std::string text = std::string("usage: velto-server ") + command.usage + "\n\n" + command.about + ".\n";
    // The usage text itself tells whether the explanation is needed, so a row that writes MACHINE
    // gets it without a further setting.
    if (std::string(command.usage).find("MACHINE") != std::string::npos)
        text += "MACHINE is a machine's name as it reports it, or #ID.\n";
    return text;
}

// The commands of a group ("token" → "add, list, revoke, link").
std::string group_members(const std::string& group) {
    std::string out;
    for (const auto& command : commands()) {
        const std::string name = command.name;
        if (!name.starts_with(group + " ")) continue;
        if (!out.empty()) out += ", ";
        // Cuts off the group and the space after it: for "token add" that is 5 + 1 = 6 characters,
        // leaving "add".
        out += name.substr(group.size() + 1);
    }
    return out;
}

std::string group_usage(const std::string& group) {
    std::string text = "usage: velto-server " + group + " (" + group_members(group) + ") ...\n\ncommands:\n";
    for (const auto& command : commands())
        if (std::string(command.name).starts_with(group + " "))
            text += std::string("  ") + command.usage + "\n      " + command.about + "\n";
    return text;
}

// Options may come anywhere; the first mistake is kept and the rest still read, so that the
// command it belongs to is known.
Args parse_args(const std::vector<std::string>& raw) {
    Args args;
    auto mistake = [&](std::string text) {
        if (args.error.empty()) args.error = std::move(text);
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // -h is turned into --help here, so the rest of the code has one spelling to know.
        const std::string a = raw[i] == "-h" ? "--help" : raw[i];
        // A lone "-" and an empty text count as words. Anything longer that starts with "-" is
        // taken as an option, negative numbers included.
        if (a.size() < 2 || a[0] != '-') {
            args.words.push_back(a);
            continue;
        }
        // The command is looked up afresh from the words read so far, so the meaning of an option
        // can depend on whether the command came before it.
        const Option* option = find_option(find_command(args.words), a);
        // An option with a value takes the next word as it stands, even one that starts with "-":
        // "--title --quiet" makes "--quiet" the title. An unknown option takes nothing, so a value
        // meant for it lands among the words.
        if (!option) mistake("unknown option " + a);
        else if (!option->takes_value) args.flags.insert(a);
        else if (i + 1 >= raw.size()) mistake(a + " needs a value");
        else args.values[a] = raw[++i];
    }
    return args;
}

// A usage mistake: the sentence, then how the command (or the program) is called.
int usage_error(const std::string& text, const std::string& usage) {
    std::cerr << "velto-server: " << text << "\n" << usage;
    return 2;
}

std::string join(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
    return out;
}

int help(Invocation& in) {
    // Does its own checking, because run_command calls it before the checks that apply to other
    // commands.
    const auto& topic = in.operands;
    if (topic.empty()) {
        std::cout << full_usage();
        return 0;
    }
    const Command* command = find_command(topic);
    // find_command matches leading words alone, so the count is compared as well: "help token add
    // x" finds token add with 2 words against 3 and is refused below.
    if (command && name_words(*command) == topic.size()) {
        std::cout << command_usage(*command);
        return 0;
    }
    if (topic.size() == 1 && is_group(topic[0])) {
        std::cout << group_usage(topic[0]);
        return 0;
    }
    return usage_error("there is no command '" + join(topic, 0) + "'", "run 'velto-server --help' for the commands\n");
}

// Checks the call against the command's table entry, then runs it.
int run_command(const Command& command, const Args& args) {
    // The order of the checks decides which mistake the user reads: first what parse_args found,
    // then operands, options, required options and the data folder. Mistakes in the call itself
    // return 2; a missing folder and failures from there on return 1.
    const std::string name = command.name;
    // Drops as many leading words as the command's name has, leaving the operands.
    Invocation in(args, std::vector<std::string>(args.words.begin() + static_cast<std::ptrdiff_t>(name_words(command)),
                                                 args.words.end()));
    const std::string usage = "usage: velto-server " + std::string(command.usage) + "\n";
    if (command.run == help) return help(in);
    // Comes before the operands are counted, because the value of an unknown option may have ended
    // up among them and would draw a misleading complaint.
    if (!args.error.empty()) return usage_error(args.error, usage);
    if (in.operands.size() < command.least_operands) return usage_error(name + " needs " + command.needs, usage);
    // Names the first operand too many: with most_operands 1 and the operands "a" and "b",
    // operands[1] is "b".
    if (in.operands.size() > command.most_operands)
        return usage_error(name + " does not take '" + in.operands[command.most_operands] + "'", usage);
    for (const auto& [option, given] : args.values) {
        const Option* known = option_of(command, option);
        if (!known || !known->takes_value) return usage_error(name + " does not take " + option, usage);
    }
    for (const auto& given : args.flags) {
        // A flag read before the command was named can share its name with an option that the
        // command takes with a value; it is refused here, since its value was not collected.
        const Option* known = option_of(command, given);
        if (!known || known->takes_value) return usage_error(name + " does not take " + given, usage);
    }
    // Asks for presence alone, so an empty value passes this check.
    for (const auto& option : command.required)
        if (!args.has(option)) return usage_error(name + " needs " + option, usage);

    if (command.data == DataUse::NeedsOrReleases && !args.has("--data") && !args.has("--releases"))
        return usage_error(name + " needs --data DIR or --releases DIR", usage);
    if ((command.data == DataUse::Needs || command.data == DataUse::Creates) && !args.has("--data"))
        return usage_error(name + " needs --data DIR (the server's data folder)", usage);
    // init is left out because it makes the folder. release publish is included when it was given
    // --data, even though it could do without.
    if (args.has("--data") && command.data != DataUse::Creates && command.data != DataUse::None) {
        // A mistyped folder must not become a new, empty one that answers as if nothing existed.
        const std::string data = args.value("--data");
        std::error_code ec;
        if (!std::filesystem::is_directory(data, ec))
            return failed("there is no data folder at " + data + "; make one with: velto-server init --data " + data);
    }
    // Exceptions from the handler or from reading the folder's database choice end here as an
    // ordinary failure with exit code 1, instead of terminating the program.
    try {
        if (command.data == DataUse::Needs || command.data == DataUse::Creates) {
            in.database = args.value("--database");
            // A non-empty --database wins over the one the folder names. The exception is for
            // init: an empty --database given there is itself a choice and must not be replaced by
            // the folder's earlier one.
            if (in.database.empty() && !(command.data == DataUse::Creates && args.has("--database"))) {
                auto named = database_of(args.value("--data"));
                if (!named) return failed(named.error());
                in.database = *named;
            }
            if (!in.database.empty() && !is_postgres_url(in.database))
                return failed("--database takes a postgresql:// address");
        }
        return command.run(in);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace

// Picks one way out by what the words name: a command, a group of commands, something unknown, or
// nothing at all.
int run_cli(const std::vector<std::string>& raw) {
    const Args args = parse_args(raw);
    const Command* command = find_command(args.words);
    // Tested before run_command, so "task add --help" works without its MACHINE and prompt, and
    // also when another part of the call is wrong.
    if (command && args.has("--help")) {
        std::cout << command_usage(*command);
        return 0;
    }
    if (command) return run_command(*command, args);
    if (!args.words.empty() && is_group(args.words[0])) {
        const std::string group = args.words[0];
        // Asking a bare group for help is a success with exit code 0 on standard output. The bare
        // group without --help gets the same list as a usage mistake, on standard error with code
        // 2.
        if (args.has("--help") && args.words.size() == 1) {
            std::cout << group_usage(group);
            return 0;
        }
        if (args.words.size() == 1)
            return usage_error(group + " needs one of: " + group_members(group), group_usage(group));
        return usage_error("there is no command '" + join(args.words, 0) + "'", group_usage(group));
    }
    if (!args.words.empty())
        return usage_error("there is no command '" + args.words[0] + "'",
                           "run 'velto-server --help' for the commands\n");
    // Reached when no word was given. --help is answered before --version, and both before a
    // recorded mistake, so "--bogus --version" prints the version and returns 0.
    if (args.has("--help")) {
        std::cout << full_usage();
        return 0;
    }
    if (args.has("--version")) {
        std::cout << "velto-server " << kAppVersion << "\n";
        return 0;
    }
    if (!args.error.empty()) return usage_error(args.error, "run 'velto-server --help' for the commands\n");
    return usage_error("a command is needed", full_usage());
}

}  // namespace velto::teamserver
