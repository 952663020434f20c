#include "tools/server/cli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/files.h"
#include "common/utf8.h"
#include "tools/server/accounts.h"
#include "tools/server/fields.h"
#include "tools/server/machines.h"
#include "tools/server/pages.h"
#include "tools/server/store.h"
#include "tools/server/team_server.h"

namespace velto::teamserver {
namespace {

constexpr const char* kUsage = R"(usage: velto-server <command> --data <folder> [options]

  serve [--listen ADDR] [--port N] [--public-url URL] [--cert FILE --key FILE]
        [--releases DIR] [--hold SECONDS] [--lease SECONDS] [--threads N] [--quiet]
        [--header-timeout SECONDS] [--body-timeout SECONDS] [--per-address N]
                             answer the app, the browser pages and the operators' page
  init [--database URL]      create the data folder and keep a free local port for it (and
                             the PostgreSQL database every command of this folder uses)
  token add [--label TEXT]   make an access token for the app (shown once)
  token list
  token revoke ID
  token link ID EMAIL [--brand NAME]
                             link a token to an account without the browser
  account list
  account brand EMAIL NAME   name or rename an account's brand
  admin-token                make a new token for the operators' page (shown once)
  machine list
  task add MACHINE --prompt TEXT [--title TEXT] [--channel NAME] [--files PATH,PATH]
  task list [MACHINE] [--all]
  task cancel ID
  pause MACHINE
  resume MACHINE
  activity [MACHINE] [--kind KIND] [--limit N] [--full]

MACHINE is a machine's name as it reports it, or #ID. Every command takes --database URL
(postgresql://…) to use that database instead of the one the data folder names.
)";

constexpr int kDefaultPort = 8740;

const std::set<std::string> kValueOptions = {"--data", "--listen", "--port", "--public-url", "--cert",
                                             "--key", "--releases", "--hold", "--threads", "--label",
                                             "--brand", "--prompt", "--title", "--channel", "--files",
                                             "--kind", "--limit", "--database", "--lease", "--header-timeout",
                                             "--body-timeout", "--per-address"};
const std::set<std::string> kFlagOptions = {"--quiet", "--all", "--full"};

struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    std::string value(const std::string& name, std::string fallback = {}) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
};

struct UsageError {
    std::string text;
};

std::variant<Args, UsageError> parse_args(const std::vector<std::string>& raw) {
    Args args;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string& a = raw[i];
        if (a.rfind("--", 0) == 0) {
            if (kFlagOptions.count(a)) {
                args.flags.insert(a);
            } else if (kValueOptions.count(a)) {
                if (i + 1 >= raw.size()) return UsageError{a + " needs a value"};
                args.values[a] = raw[++i];
            } else {
                return UsageError{"unknown option " + a};
            }
        } else {
            args.words.push_back(a);
        }
    }
    return args;
}

// Machines, users and agents write these texts; the operator's terminal must not obey them.
std::string terminal_safe(std::string_view text, bool keep_newlines = false) {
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
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        const std::uint64_t left = *t.lease_until > now ? *t.lease_until - now : 0;
        return " (leased until " + utc_time(*t.lease_until) + ", " + std::to_string((left + 59) / 60) + " min left)";
    }
    if (t.status == "queued" && t.handed_out > 0)
        return " (lease ran out " + std::to_string(t.handed_out) + (t.handed_out == 1 ? " time" : " times") +
               "; back in the queue)";
    return {};
}

int failed(const std::string& text) {
    std::cerr << "velto-server: " << text << "\n";
    return 1;
}

class Commands {
public:
    Commands(Store& store, const Args& args) : store_(store), args_(args) {}

    // Runs `fn` in one transaction; a Result it returns is reported as the command's failure.
    template <class Fn>
    int with_db(Fn&& fn) {
        auto result = store_.transact([&](Db& db) { return fn(db); });
        if (!result) return failed(result.error());
        if (!*result) return failed(result->error());
        return 0;
    }

    int dispatch() {
        const auto& w = args_.words;
        const std::string cmd = w.empty() ? "" : w[0];
        const std::string sub = w.size() > 1 ? w[1] : "";
        if (cmd == "init") return init();
        if (cmd == "token" && sub == "add") return token_add();
        if (cmd == "token" && sub == "list") return token_list();
        if (cmd == "token" && sub == "revoke" && w.size() == 3) return token_revoke(w[2]);
        if (cmd == "token" && sub == "link" && w.size() == 4) return token_link(w[2], w[3]);
        if (cmd == "account" && sub == "list") return account_list();
        if (cmd == "account" && sub == "brand" && w.size() == 4) return account_brand(w[2], w[3]);
        if (cmd == "admin-token") return admin_token();
        if (cmd == "machine" && sub == "list") return machine_list();
        if (cmd == "task" && sub == "add" && w.size() == 3) return task_add(w[2]);
        if (cmd == "task" && sub == "list" && w.size() <= 3) return task_list(w.size() == 3 ? w[2] : "");
        if (cmd == "task" && sub == "cancel" && w.size() == 3) return task_cancel(w[2]);
        if ((cmd == "pause" || cmd == "resume") && w.size() == 2) return pause(w[1], cmd == "pause");
        if (cmd == "activity" && w.size() <= 2) return activity(w.size() == 2 ? w[1] : "");
        std::cerr << kUsage;
        return 2;
    }

private:
    int init() {
        if (args_.has("--database")) {
            if (auto saved = set_database_of(args_.value("--data"), args_.value("--database")); !saved)
                return failed(saved.error());
        }
        return with_db([&](Db& db) -> Status {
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

    int token_add() {
        return with_db([&](Db& db) -> Status {
            const auto made = add_token(db, args_.value("--label", "app"), now_epoch());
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
            for (const auto& t : list_tokens(db)) found = found || t.id == *id;
            if (!found) return fail("there is no token with id " + id_text);
            auto account = account_for_email(db, *email, now_epoch());
            if (args_.has("--brand")) {
                auto brand = check_brand(args_.value("--brand"));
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
                if (s.contains("idle_sec")) std::cout << "  idle " << s["idle_sec"].dump() << " s";
                if (s.contains("manifest_size")) std::cout << "  files " << s["manifest_size"].dump();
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
        if (machine_ref.empty()) return std::optional<std::int64_t>();
        auto machine = resolve_machine(db, machine_ref);
        if (!machine) return fail(machine.error());
        return std::optional<std::int64_t>(machine->id);
    }

    int task_list(const std::string& machine_ref) {
        return with_db([&](Db& db) -> Status {
            auto machine_id = machine_filter(db, machine_ref);
            if (!machine_id) return Error{machine_id.error()};
            const std::uint64_t now = now_epoch();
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
            if (!n || *n == 0) return failed("--limit takes a positive number");
            limit = static_cast<std::size_t>(*n);
        }
        return with_db([&](Db& db) -> Status {
            auto machine_id = machine_filter(db, machine_ref);
            if (!machine_id) return Error{machine_id.error()};
            for (const auto& e : list_events(db, *machine_id, args_.value("--kind"), limit)) {
                std::cout << utc_time(e.at) << "  " << terminal_safe(e.machine) << "  " << terminal_safe(e.kind)
                          << "  " << terminal_safe(e.summary);
                if (!e.payload.empty()) std::cout << "  [" << terminal_safe(e.payload) << "]";
                std::cout << "\n";
                if (args_.has("--full") && !e.content.empty())
                    std::cout << terminal_safe(e.content, true) << "\n";
            }
            return ok_status();
        });
    }

    Store& store_;
    const Args& args_;
};

int serve(Store& store, const std::string& database, const Args& args) {
    ServerOptions options;
    options.data_dir = args.value("--data");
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
        auto stored = store.transact([](Db& db) { return setting(db, "port"); });
        if (!stored) return failed(stored.error());
        const auto port = *stored ? parse_count(**stored) : std::nullopt;
        options.port = port ? static_cast<int>(*port) : kDefaultPort;
    }
    if (args.has("--hold")) {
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
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto server = TeamServer::create(options);
    if (!server) return failed(server.error());
    auto port = (*server)->bind();
    if (!port) return failed(port.error());
    std::cout << "listening on " << (*server)->public_url() << std::endl;
    if (options.host != "127.0.0.1" && options.host != "localhost" && options.public_url.empty())
        std::cerr << "velto-server: browsers will be sent to " << (*server)->public_url()
                  << "; set --public-url if they reach this server at another address\n";

    TeamServer& running = **server;
    std::thread waiter([&running, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        running.stop();
    });
    running.serve();
    // Serving may also end on its own; wake the waiter so it can be joined.
    ::kill(::getpid(), SIGTERM);
    waiter.join();
    std::cout << "stopped" << std::endl;
    return 0;
}

}  // namespace

int run_cli(const std::vector<std::string>& raw) {
    auto parsed = parse_args(raw);
    if (auto* bad = std::get_if<UsageError>(&parsed)) {
        std::cerr << "velto-server: " << bad->text << "\n" << kUsage;
        return 2;
    }
    const Args& args = std::get<Args>(parsed);
    if (args.words.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    if (args.words[0] == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (!args.has("--data")) {
        std::cerr << "velto-server: --data <folder> is required\n" << kUsage;
        return 2;
    }
    try {
        std::string database = args.value("--database");
        if (database.empty() && !(args.words[0] == "init" && args.has("--database"))) {
            auto named = database_of(args.value("--data"));
            if (!named) return failed(named.error());
            database = *named;
        }
        if (!database.empty() && !is_postgres_url(database)) return failed("--database takes a postgresql:// address");
        auto store = Store::open(StoreLocation{args.value("--data"), database, 1});
        if (!store) return failed(store.error());
        if (args.words[0] == "serve" && args.words.size() == 1) return serve(**store, database, args);
        return Commands(**store, args).dispatch();
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

}  // namespace velto::teamserver
