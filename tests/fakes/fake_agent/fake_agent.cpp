// fake_agent: a scripted stand-in for the agent program, started exactly as the real one
// ("fake_agent acp" or "fake_agent ask PROMPT"). It follows the scenario file named by the
// environment variable FAKE_AGENT_SCENARIO; without one it gives the default answers below.
//
// Scenario (one JSON object, every member optional):
// {
//   "record": "/path/record.jsonl",  where to record, one JSON object per line:
//                                     first {"argv": [...], "cwd": "...", "env": {"NAME": "value"},
//                                     "pid": N},
//                                     then {"received": "<line>", "at_ns": <monotonic>} for every line
//                                     read on stdin
//                                     (without its line feed; bytes that are not UTF-8 replaced)
//   "start": [actions],               acp mode: run once before the first line is read
//   "on": { "<method>": [actions],    acp mode: what to do for each request of that method;
//           "<method>#N": [actions] } the N-th request (from 1) of that method, before "<method>".
//                                     A method without an entry gets its default answer:
//                                       initialize     -> {"agentCapabilities": {}, "protocolVersion": 1}
//                                       session/new    -> {"sessionId": "fake-session"}
//                                       session/prompt -> {"stopReason": "end_turn"}
//                                       anything else  -> error -32601 "method not found"
//                                     An empty list ignores the request (no answer).
//   "at_end": "exit" | "hang",        acp mode: when stdin ends (default "exit", status 0)
//   "ask": {                          ask mode:
//     "stderr": "text", "stderr_hex": "ff", "stdout": "text", "stdout_hex": "ff0a",
//     "stdout_repeat": {"text": T, "count": N},
//     "echo_prompt": true,            written in this order: stderr, stderr_hex, stdout,
//                                     stdout_hex, stdout_repeat (T N times), the prompt
//     "sleep_ms": 10, "hang": true,   then wait, or hang until killed
//     "exit": 3,                      exit status (default 0)
//     "make": [entries] }             first, in the working folder, each of
//                                       {"file": P, "text": T, "size": N, "mode": M}  (size: sparse)
//                                       {"fifo": P} {"socket": P} {"link": P, "to": T} {"dir": P}
//                                     where a P or T ending in "_hex" gives the name as hex bytes
// }
//
// Actions, each {"do": "<name>", ...}, run in order:
//   answer  {"result": X, "id": N, "delay_ms": D}  answer the request (default result, its own id)
//   error   {"error": X, "id": N}                  answer with an "error" member
//   send    {"json": X} | {"line": "text"} | {"raw": "text"} | {"hex": "ff fe 0a"}
//                                                   write a JSON line, a text line, raw text or raw
//                                                   bytes (only "json" and "line" add a line feed)
//   bulk    {"byte": "x", "count": N, "newline": true}   one very long line
//   chunk   {"text": T, "repeat": N}               session/update "agent_message_chunk" (T N times)
//   chunks  {"count": N, "text": T, "stamp": true, "batch": true, "interval_us": U, "for_ms": M}
//                                                   N chunks; "stamp" prefixes each text with the
//                                                   monotonic clock in ns and ":"; "batch" writes in
//                                                   64 KiB blocks instead of one write per line;
//                                                   "for_ms" stops once M ms have passed
//   tool    {"title": T}                           session/update "tool_call" (title optional)
//   usage   {"used": X, "cost": X}                 session/update "usage_update" (given members)
//   update  {"update": X}                          session/update with this params.update
//   request {"method": M, "params": P, "id": I, "wait_ms": W}
//                                                   a request to the client; waits up to W ms
//                                                   (default 5000) for its answer, recorded like
//                                                   every received line
//   leave_child {"seconds": N}                     start "sleep N", which keeps the fake's
//                                                   output open after the fake ends; recorded as
//                                                   {"child": pid}
//   await_cancel {"ms": W}                         read until a "session/cancel" notification comes
//                                                   (W ms at most, default 10000), then go on
//   sleep   {"ms": N}
//   hang    {}                                     sleep until killed
//   exit    {"status": N}
// Session updates carry the sessionId of the request being handled ("fake-session" by default).
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;

Json g_scenario = Json::object();
int g_record_fd = -1;
std::map<std::string, int> g_counts;

[[noreturn]] void quit(int status) { ::_exit(status); }

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) quit(70);  // the client is gone
        done += static_cast<std::size_t>(n);
    }
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void record(const Json& entry) {
    if (g_record_fd >= 0) write_all(g_record_fd, dump(entry) + "\n");
}

void send_json(const Json& message) { write_all(1, dump(message) + "\n"); }

// Recorded first, so a test knows that everything before the hang has been written.
[[noreturn]] void hang() {
    record({{"hanging", true}});
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string from_hex(const std::string& hex) {
    std::string out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out += static_cast<char>(nibble * 16 + v);
            nibble = -1;
        }
    }
    return out;
}

long long monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Lines from stdin, with an optional time limit per wait.
class Input {
public:
    // Nothing at end of input or when `timeout_ms` (>= 0) passed.
    std::optional<std::string> next_line(int timeout_ms = -1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                record(Json{{"at_ns", monotonic_ns()}, {"received", line}});
                return line;
            }
            if (ended_) return std::nullopt;
            int wait = -1;
            if (timeout_ms >= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::nullopt;
                wait = static_cast<int>(left.count());
            }
            pollfd pfd{0, POLLIN, 0};
            const int r = ::poll(&pfd, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended_ = true;
                continue;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::string buf_;
    bool ended_ = false;
};

Input g_input;
std::deque<Json> g_pending;  // client requests that came while we waited for an answer

Json default_result(const std::string& method) {
    if (method == "initialize") return {{"agentCapabilities", Json::object()}, {"protocolVersion", 1}};
    if (method == "session/new") return {{"sessionId", "fake-session"}};
    if (method == "session/prompt") return {{"stopReason", "end_turn"}};
    return nullptr;
}

Json update_message(const std::string& session, Json update) {
    return {{"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params", {{"sessionId", session}, {"update", std::move(update)}}}};
}

struct Context {
    Json id;  // the request's id (null in "start")
    std::string method;
    std::string session = "fake-session";
};

void run_chunks(const Json& a, const Context& ctx) {
    const long long count = a.value("count", 1LL);
    const std::string text = a.value("text", std::string("x"));
    const bool stamp = a.value("stamp", false);
    const bool batch = a.value("batch", false);
    const long long interval = a.value("interval_us", 0LL);
    const long long for_ms = a.value("for_ms", -1LL);
    const long long end_ns = for_ms >= 0 ? monotonic_ns() + for_ms * 1'000'000LL : -1;
    // The line is built once around a marker and only the stamp changes, so the fake's own cost
    // stays far below the client's.
    const std::string marker = "\x01";
    const std::string line = dump(update_message(
        ctx.session, {{"content", {{"text", marker}, {"type", "text"}}}, {"sessionUpdate", "agent_message_chunk"}}));
    const std::string quoted = dump(Json(text)).substr(1);  // the text's JSON form without its opening quote
    const std::size_t at = line.find(dump(Json(marker)));
    const std::string head = line.substr(0, at + 1);
    const std::string tail = quoted + line.substr(at + dump(Json(marker)).size());
    std::string out;
    if (interval > 0) ::prctl(PR_SET_TIMERSLACK, 1UL);  // wake on time, not up to 50 us late
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (long long i = 0; i < count; ++i) {
        if (interval > 0 && i > 0) {
            next.tv_nsec += interval * 1000;
            while (next.tv_nsec >= 1'000'000'000L) {
                next.tv_nsec -= 1'000'000'000L;
                ++next.tv_sec;
            }
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
        out += head;
        if (stamp) {
            out += std::to_string(monotonic_ns());
            out += ':';
        }
        out += tail;
        out += '\n';
        if (!batch || out.size() >= 65536) {
            write_all(1, out);
            out.clear();
            if (end_ns >= 0 && monotonic_ns() >= end_ns) break;
        }
    }
    write_all(1, out);
}

// Reads the client's messages for up to `wait_ms` until `done` takes one; requests it does not
// take wait their turn.
template <class Done>
void read_until(int wait_ms, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        auto line = g_input.next_line(static_cast<int>(left.count()));
        if (!line) return;
        Json msg = Json::parse(*line, nullptr, false);
        if (msg.is_discarded() || !msg.is_object()) continue;
        if (done(msg)) return;
        if (msg.contains("method")) g_pending.push_back(std::move(msg));
    }
}

void wait_for_answer(const Json& id, int wait_ms) {
    read_until(wait_ms, [&](const Json& msg) {
        return !msg.contains("method") && msg.contains("id") && msg["id"] == id &&
               (msg.contains("result") || msg.contains("error"));
    });
}

// Reads until the client cancels the session's turn.
void await_cancel(int wait_ms) {
    read_until(wait_ms, [](const Json& msg) {
        return msg.value("method", std::string()) == "session/cancel" && !msg.contains("id");
    });
}

void run_actions(const Json& actions, const Context& ctx) {
    if (!actions.is_array()) return;
    for (const auto& a : actions) {
        const std::string what = a.value("do", std::string());
        if (what == "answer" || what == "error") {
            if (a.contains("delay_ms")) sleep_ms(a["delay_ms"].get<long long>());
            Json msg = {{"id", a.contains("id") ? a["id"] : ctx.id}, {"jsonrpc", "2.0"}};
            if (what == "error") msg["error"] = a.value("error", Json{{"code", -32000}, {"message", "fake"}});
            else msg["result"] = a.contains("result") ? a["result"] : default_result(ctx.method);
            send_json(msg);
        } else if (what == "send") {
            if (a.contains("json")) send_json(a["json"]);
            if (a.contains("line")) write_all(1, a["line"].get<std::string>() + "\n");
            if (a.contains("raw")) write_all(1, a["raw"].get<std::string>());
            if (a.contains("hex")) write_all(1, from_hex(a["hex"].get<std::string>()));
        } else if (what == "bulk") {
            std::string line(a.value("count", 0ULL), a.value("byte", std::string("x")).at(0));
            if (a.value("newline", true)) line += '\n';
            write_all(1, line);
        } else if (what == "chunk") {
            std::string text;
            const std::string piece = a.value("text", std::string());
            for (long long i = a.value("repeat", 1LL); i > 0; --i) text += piece;
            send_json(update_message(ctx.session, {{"content", {{"text", text}, {"type", "text"}}},
                                                   {"sessionUpdate", "agent_message_chunk"}}));
        } else if (what == "chunks") {
            run_chunks(a, ctx);
        } else if (what == "tool") {
            Json u = {{"sessionUpdate", "tool_call"}, {"toolCallId", "call-1"}};
            if (a.contains("title")) u["title"] = a["title"];
            send_json(update_message(ctx.session, u));
        } else if (what == "usage") {
            Json u = {{"sessionUpdate", "usage_update"}};
            if (a.contains("used")) u["used"] = a["used"];
            if (a.contains("cost")) u["cost"] = a["cost"];
            send_json(update_message(ctx.session, u));
        } else if (what == "update") {
            send_json(update_message(ctx.session, a.value("update", Json::object())));
        } else if (what == "request") {
            const Json id = a.value("id", Json(1000));
            send_json({{"id", id},
                       {"jsonrpc", "2.0"},
                       {"method", a.value("method", std::string())},
                       {"params", a.value("params", Json::object())}});
            wait_for_answer(id, a.value("wait_ms", 5000));
        } else if (what == "leave_child") {
            const pid_t child = ::fork();
            if (child == 0) {
                const std::string secs = std::to_string(a.value("seconds", 60));
                ::execlp("sleep", "sleep", secs.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            record({{"child", child}});
        } else if (what == "await_cancel") {
            await_cancel(a.value("ms", 10000));
        } else if (what == "sleep") {
            sleep_ms(a.value("ms", 0LL));
        } else if (what == "hang") {
            hang();
        } else if (what == "exit") {
            quit(a.value("status", 0));
        }
    }
}

void handle(const Json& msg) {
    if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) return;
    Context ctx;
    ctx.method = msg["method"].get<std::string>();
    if (!msg.contains("id")) return;  // a notification: nothing to do
    ctx.id = msg["id"];
    if (msg.contains("params") && msg["params"].is_object() && msg["params"].contains("sessionId") &&
        msg["params"]["sessionId"].is_string())
        ctx.session = msg["params"]["sessionId"].get<std::string>();
    const int nth = ++g_counts[ctx.method];
    const Json on = g_scenario.value("on", Json::object());
    const std::string numbered = ctx.method + "#" + std::to_string(nth);
    if (on.contains(numbered)) return run_actions(on[numbered], ctx);
    if (on.contains(ctx.method)) return run_actions(on[ctx.method], ctx);
    const Json result = default_result(ctx.method);
    if (result.is_null()) {
        send_json({{"error", {{"code", -32601}, {"message", "method not found"}}}, {"id", ctx.id}, {"jsonrpc", "2.0"}});
    } else {
        send_json({{"id", ctx.id}, {"jsonrpc", "2.0"}, {"result", result}});
    }
}

[[noreturn]] void run_acp() {
    run_actions(g_scenario.value("start", Json::array()), Context{});
    for (;;) {
        while (!g_pending.empty()) {
            Json msg = std::move(g_pending.front());
            g_pending.pop_front();
            handle(msg);
        }
        auto line = g_input.next_line();
        if (!line) break;
        Json msg = Json::parse(*line, nullptr, false);
        if (!msg.is_discarded()) handle(msg);
    }
    if (g_scenario.value("at_end", std::string("exit")) == "hang") hang();
    quit(0);
}

// A name from an entry: KEY as text, or KEY_hex as hex bytes.
std::string name_of(const Json& entry, const std::string& key) {
    if (entry.contains(key + "_hex")) return from_hex(entry[key + "_hex"].get<std::string>());
    return entry.value(key, std::string());
}

// Leaves the entries a test wants in the working folder, as an agent at work might.
void make_entries(const Json& entries) {
    for (const Json& e : entries) {
        if (e.contains("file") || e.contains("file_hex")) {
            const std::string path = name_of(e, "file");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            write_all(fd, e.value("text", std::string()));
            if (e.contains("size")) (void)::ftruncate(fd, e["size"].get<long long>());
            if (e.contains("mode")) (void)::fchmod(fd, e["mode"].get<int>());
            ::close(fd);
        } else if (e.contains("fifo") || e.contains("fifo_hex")) {
            (void)::mkfifo(name_of(e, "fifo").c_str(), 0644);
        } else if (e.contains("dir") || e.contains("dir_hex")) {
            (void)::mkdir(name_of(e, "dir").c_str(), 0755);
        } else if (e.contains("link") || e.contains("link_hex")) {
            (void)::symlink(name_of(e, "to").c_str(), name_of(e, "link").c_str());
        } else if (e.contains("socket") || e.contains("socket_hex")) {
            const std::string path = name_of(e, "socket");
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            if (fd >= 0 && path.size() < sizeof addr.sun_path) {
                std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
                (void)::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            }
            if (fd >= 0) ::close(fd);
        }
    }
}

[[noreturn]] void run_ask(const std::string& prompt) {
    const Json ask = g_scenario.value("ask", Json::object());
    if (ask.contains("make")) make_entries(ask["make"]);
    if (ask.contains("stderr")) write_all(2, ask["stderr"].get<std::string>());
    if (ask.contains("stderr_hex")) write_all(2, from_hex(ask["stderr_hex"].get<std::string>()));
    if (ask.contains("stdout")) write_all(1, ask["stdout"].get<std::string>());
    if (ask.contains("stdout_hex")) write_all(1, from_hex(ask["stdout_hex"].get<std::string>()));
    if (ask.contains("stdout_repeat")) {
        const Json& r = ask["stdout_repeat"];
        const std::string piece = r.value("text", std::string("x"));
        std::string block;
        for (long long left = r.value("count", 0LL); left > 0; --left) {
            block += piece;
            if (block.size() >= 65536 || left == 1) {
                write_all(1, block);
                block.clear();
            }
        }
    }
    if (ask.value("echo_prompt", false)) write_all(1, prompt);
    if (ask.contains("sleep_ms")) sleep_ms(ask["sleep_ms"].get<long long>());
    if (ask.value("hang", false)) hang();
    quit(ask.value("exit", 0));
}

void load_scenario() {
    const char* path = std::getenv("FAKE_AGENT_SCENARIO");
    if (!path || !*path) return;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) quit(66);
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    g_scenario = Json::parse(text, nullptr, false);
    if (!g_scenario.is_object()) quit(65);
}

void record_start(int argc, char** argv) {
    if (!g_scenario.contains("record")) return;
    const std::string path = g_scenario["record"].get<std::string>();
    g_record_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_record_fd < 0) quit(73);
    Json args = Json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    char cwd[4096];
    Json env = Json::object();
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = std::string(eq + 1);
    }
    record({{"argv", args}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}, {"env", env}, {"pid", ::getpid()}});
}

}  // namespace

int main(int argc, char** argv) {
    try {
        load_scenario();
        record_start(argc, argv);
        if (argc == 2 && std::strcmp(argv[1], "acp") == 0) run_acp();
        if (argc == 3 && std::strcmp(argv[1], "ask") == 0) run_ask(argv[2]);
    } catch (const std::exception& e) {
        write_all(2, std::string("fake_agent: ") + e.what() + "\n");
        quit(71);
    }
    write_all(2, "usage: fake_agent acp | fake_agent ask PROMPT\n");
    quit(64);
}
