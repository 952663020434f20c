/*
 * Drives the real app window through WebKitWebDriver on a private Xvfb display. The start method
 * brings up the display, then the driver, then a session that launches the app, and stop takes
 * them down in reverse. Calls on the page go through command, which adds the session to the path
 * and unwraps the answer, and on to request, which does the HTTP exchange. Methods that wait
 * repeat their question every 50 ms until a deadline.
 */
#include "tests/ui/webdriver/desktop_session.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "tests/support/read_line.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port nobody listens on right now, for the driver to take.
int free_port() {
    // The port in addr stays zero, which makes bind pick a free one; getsockname then reads the
    // choice back. The socket is closed again so that the driver can listen there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is stored in network byte order and has to be turned round before it is printed
    // into an argument.
    return ntohs(addr.sin_port);
}

// The processes started below `pid`, children before their own children.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> out;
    // With an error code, a process that has already ended gives an empty listing instead of an
    // exception.
    std::error_code ec;
    for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // Linux lists children per thread, so the file of each thread of the process is read.
        std::ifstream children(task.path() / "children");
        pid_t child;
        while (children >> child) {
            out.push_back(child);
            // Goes down depth first: if 10 started 11 and 13, and 11 started 12, the result is 11,
            // 12, 13.
            for (pid_t grandchild : descendants(child)) out.push_back(grandchild);
        }
    }
    return out;
}

// Turns a refusal into "error: message" as WebDriver reports it. A reply of another shape is shown
// whole, so nothing is lost from the failure text.
std::string webdriver_error(const Json& reply) {
    if (reply.is_object() && reply.contains("value") && reply["value"].is_object())
        return text_or(reply["value"], "error") + ": " + text_or(reply["value"], "message");
    return dump_compact(reply);
}

// WebDriver returns an element as an object with its reference under this fixed key. The methods
// here pass around only the reference itself.
const char* const kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

Result<std::unique_ptr<DesktopSession>> DesktopSession::start(
    const std::filesystem::path& binary, const std::filesystem::path& home,
    const std::vector<std::pair<std::string, std::string>>& env) {
    // Each process is handed to this object as soon as it runs, so an early return below lets the
    // destructor end whatever was already started.
    std::unique_ptr<DesktopSession> s(new DesktopSession());

    auto xvfb =
        platform::Process::start({.program = "Xvfb",
                                  .args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                  .out = platform::Stdio::Pipe});
    if (!xvfb) return fail("Xvfb did not start: " + xvfb.error());
    UniqueFd xout = xvfb->take_stdout();
    s->xvfb_.emplace(std::move(*xvfb));
    const std::string number = read_line(xout.get(), 20s);
    if (number.empty()) return fail("Xvfb did not report its display");
    s->display_ = ":" + number;

    s->port_ = free_port();
    const std::filesystem::path run_dir = home / "run";
    // The runtime directory has to exist and belong to its owner alone, as programs that put
    // sockets there expect.
    std::filesystem::create_directories(run_dir);
    std::filesystem::permissions(run_dir, std::filesystem::perms::owner_all);
    std::vector<std::pair<std::string, std::string>> driver_env = {
        {"DISPLAY", s->display_},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", run_dir.string()},
        {"NO_AT_BRIDGE", "1"},
        // GTK and WebKit keep memory to the end on purpose; only our own faults matter here.
        {"ASAN_OPTIONS", "detect_leaks=0"}};
    // The app is launched by the driver and inherits its environment, so the caller's entries,
    // such as a changed PATH, reach the app this way.
    driver_env.insert(driver_env.end(), env.begin(), env.end());
    // What the driver and the app print goes to the test's own output, shown for a failing case.
    // A session bus of its own, unless the test gives one (with its stand-ins for desktop services).
    std::vector<std::string> args = {"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(s->port_)};
    const bool own_bus =
        std::none_of(env.begin(), env.end(), [](auto& kv) { return kv.first == "DBUS_SESSION_BUS_ADDRESS"; });
    // The wrapper becomes the program and the driver its argument, so driver_ then holds the
    // wrapper's pid and not the driver's own.
    if (own_bus) args.insert(args.begin(), {"dbus-run-session", "--"});
    auto driver = platform::Process::start({.program = args.front(),
                                            .args = {args.begin() + 1, args.end()},
                                            .env = driver_env,
                                            .out = platform::Stdio::Null,
                                            .err = platform::Stdio::Inherit});
    if (!driver) return fail("WebKitWebDriver did not start: " + driver.error());
    s->driver_.emplace(std::move(*driver));

    const auto deadline = Clock::now() + 30s;
    while (true) {
        auto status = s->request("GET", "/status", nullptr);
        // Until the driver listens, the request itself fails. That counts as not ready yet, just
        // like an answer that says so.
        if (status && (*status)["value"].value("ready", false)) break;
        if (Clock::now() > deadline) return fail("WebKitWebDriver did not become ready");
        std::this_thread::sleep_for(50ms);
    }

    Json caps = {
        {"capabilities",
         {{"alwaysMatch",
           // A page dialog stays open until the test answers it, whatever else it asks meanwhile.
           {{"unhandledPromptBehavior", "ignore"},
            {"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", Json::array({"--automation"})}}}}}}}};
    auto created = s->request("POST", "/session", caps);
    if (!created) return fail("no WebDriver session: " + created.error());
    // From here on command can be used, since it builds its paths from this id. While it is empty,
    // stop sends no request to end a session.
    s->session_ = text_or((*created)["value"], "sessionId");
    if (s->session_.empty()) return fail("no WebDriver session: " + dump_compact(*created));
    return s;
}

DesktopSession::~DesktopSession() { stop(); }

// Each part is cleared once it has ended, so a second call, such as the destructor's after an
// explicit stop, finds nothing to do.
void DesktopSession::stop() {
    // Ending the session needs a living driver, so it comes before the processes are killed. A
    // failure is ignored because the kill follows anyway.
    if (!session_.empty()) {
        (void)request("DELETE", "/session/" + session_, nullptr);
        session_.clear();
    }
    if (driver_) {
        // The driver runs below dbus-run-session; end everything it started, then the session.
        for (pid_t pid : descendants(driver_->pid())) ::kill(pid, SIGKILL);
        (void)driver_->kill();
        (void)driver_->wait();
        driver_.reset();
    }
    if (xvfb_) {
        (void)xvfb_->kill();
        (void)xvfb_->wait();
        xvfb_.reset();
    }
}

// Makes a new connection for each call. The body matters only for POST, where null is sent as an
// empty object because WebDriver expects one.
Result<Json> DesktopSession::request(const std::string& method, const std::string& path, const Json& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    // A single answer may take up to 60 seconds, which also bounds how long a page script can take
    // to call done.
    client.set_read_timeout(60);
    httplib::Result res = method == "GET" ? client.Get(path)
                          : method == "DELETE"
                              ? client.Delete(path)
                              : client.Post(path, body.is_null() ? "{}" : dump_compact(body), "application/json");
    // This covers only a missing answer. An HTTP error status still counts as an answer and is
    // handled below, after parsing, because its body holds the reason.
    if (!res) return fail("no answer from WebKitWebDriver (" + httplib::to_string(res.error()) + ")");
    auto parsed = parse_json(res->body);
    if (!parsed) return fail("WebKitWebDriver answered no JSON: " + res->body);
    if (res->status != 200) return fail(webdriver_error(*parsed));
    return *parsed;
}

// Needs a session. WebDriver wraps its results in "value", which is removed here so that callers
// see the bare result.
Result<Json> DesktopSession::command(const std::string& method, const std::string& path, const Json& body) {
    auto reply = request(method, "/session/" + session_ + path, method == "POST" ? body : Json());
    if (!reply) return fail(reply.error());
    return (*reply)["value"];
}

// Keeps trying while the page is still building. The deadline is checked after the attempt, so
// even a timeout of zero asks once.
Result<std::string> DesktopSession::find(const std::string& css, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string last = "not found";
    while (true) {
        auto found = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
        if (found && found->is_object() && found->contains(kElementKey))
            return (*found)[kElementKey].get<std::string>();
        // The last error is kept for the final message, which tells a missing element from a
        // driver that no longer answers.
        if (!found) last = found.error();
        if (Clock::now() > deadline) return fail("no element " + css + ": " + last);
        std::this_thread::sleep_for(50ms);
    }
}

// Asks once without waiting. No match and a failed request both give an empty list.
std::vector<std::string> DesktopSession::find_all(const std::string& css) {
    std::vector<std::string> out;
    auto found = command("POST", "/elements", {{"using", "css selector"}, {"value", css}});
    if (found && found->is_array())
        for (auto& e : *found) out.push_back(e[kElementKey].get<std::string>());
    return out;
}

Result<std::string> DesktopSession::text(const std::string& element) {
    auto value = command("GET", "/element/" + element + "/text");
    if (!value) return fail(value.error());
    // A value that is not a string counts as empty text, not as an error.
    return value->is_string() ? value->get<std::string>() : std::string();
}

Status DesktopSession::click(const std::string& element) {
    auto value = command("POST", "/element/" + element + "/click", Json::object());
    if (!value) return fail(value.error());
    return ok_status();
}

Status DesktopSession::type(const std::string& element, const std::string& keys) {
    auto value = command("POST", "/element/" + element + "/value", {{"text", keys}});
    if (!value) return fail(value.error());
    return ok_status();
}

// Typing adds to what the field holds, so it is cleared first; if that fails, nothing is typed.
Status DesktopSession::replace_text(const std::string& element, const std::string& keys) {
    auto cleared = command("POST", "/element/" + element + "/clear", Json::object());
    if (!cleared) return fail(cleared.error());
    return type(element, keys);
}

Status DesktopSession::wait_enabled(const std::string& element, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        auto enabled = command("GET", "/element/" + element + "/enabled");
        // Unlike in find, an error ends the wait at once, because an element that has left the
        // page will not become enabled.
        if (!enabled) return fail(enabled.error());
        if (enabled->is_boolean() && enabled->get<bool>()) return ok_status();
        if (Clock::now() > deadline) return fail("the element stayed disabled");
        std::this_thread::sleep_for(50ms);
    }
}

Result<std::string> DesktopSession::wait_for_dialog(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string last;
    while (true) {
        // The driver answers with an error while no dialog is open, so errors are expected here
        // and retried. The session is set to ignore open dialogs, which keeps one there until
        // answer_dialog.
        auto text = command("GET", "/alert/text");
        if (text && text->is_string()) return text->get<std::string>();
        if (!text) last = text.error();
        if (Clock::now() > deadline) return fail("no dialog opened: " + last);
        std::this_thread::sleep_for(50ms);
    }
}

Status DesktopSession::answer_dialog(bool accept) {
    auto answered = command("POST", accept ? "/alert/accept" : "/alert/dismiss", Json::object());
    if (!answered) return fail(answered.error());
    return ok_status();
}

Result<Json> DesktopSession::run_async(const std::string& body_using_done) {
    // WebDriver passes its callback as the last argument of an asynchronous script. Naming it done
    // lets the body give its answer with done(value), and the call lasts until it does.
    const std::string script = "const done = arguments[arguments.length - 1];\n" + body_using_done;
    return command("POST", "/execute/async", {{"script", script}, {"args", Json::array()}});
}

// A timeout is not an error here: the last text seen is returned, so the caller's comparison can
// show what the page said. It is empty if no element ever matched.
Result<std::string> DesktopSession::wait_for_text(const std::string& css, const std::string& expected,
                                                  std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string last;
    while (true) {
        auto value = command(
            "POST", "/execute/sync",
            {{"script", "const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;"},
             {"args", Json::array({css})}});
        // The script gives null while the element is missing, which leaves the last text as it
        // was.
        if (value && value->is_string()) {
            last = value->get<std::string>();
            if (last == expected) return last;
        }
        if (Clock::now() > deadline) return last;
        std::this_thread::sleep_for(50ms);
    }
}

Result<std::string> DesktopSession::find_button(const std::string& scope, const std::string& label,
                                                std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // The buttons are looked up anew in each round, since a redrawn page may have replaced
        // them.
        for (const auto& button : find_all(scope + " button")) {
            auto text = this->text(button);
            // The label must match the whole text. A button that vanished between the two requests
            // gives an error and is passed over.
            if (text && *text == label) return button;
        }
        if (Clock::now() > deadline) return fail("no button \"" + label + "\" under " + scope);
        std::this_thread::sleep_for(50ms);
    }
}

Status DesktopSession::screenshot(const std::filesystem::path& path) {
    auto value = command("GET", "/screenshot");
    if (!value || !value->is_string()) return fail("no screenshot");
    std::string png;
    {
        // Base64 decoding, enough for a screenshot.
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Each character adds 6 bits, and a byte is taken whenever 8 are there. For "TWFu", T is
        // 19 and W is 22, so the buffer holds 1238 with 12 bits; shifted by 4 that is 77, the
        // letter M, and 4 bits wait for the next character.
        int bits = 0, buffer = 0;
        for (char c : value->get<std::string>()) {
            auto at = alphabet.find(c);
            // Skips the padding sign and line breaks. Bits left over at the end are fewer than a
            // byte and are dropped.
            if (at == std::string::npos) continue;
            buffer = (buffer << 6) | static_cast<int>(at);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                png += static_cast<char>((buffer >> bits) & 0xff);
            }
        }
    }
    // Binary mode keeps the image bytes from being changed as line endings, and the temporary
    // stream is closed at the end of this statement.
    std::ofstream(path, std::ios::binary) << png;
    return ok_status();
}

}  // namespace velto::test
