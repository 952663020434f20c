// Linux implementations of the desktop services.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/utf8.h"
#include "platform/desktop.h"

namespace velto::platform {
namespace {

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// Idle time through the X11 screen-saver extension, loaded on demand so the app runs without X.
// Called with the desktop's X11 lock held.
double x11_idle_seconds(void* x11, void* xss) {
    struct XssInfo {
        unsigned long window;
        int state;
        int kind;
        unsigned long til_or_since;
        unsigned long idle;
        unsigned long event_mask;
    };
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    using DefaultRoot = unsigned long (*)(void*);
    using AllocInfo = XssInfo* (*)();
    using QueryInfo = int (*)(void*, unsigned long, XssInfo*);
    using Free = int (*)(void*);
    if (!x11 || !xss) return 0;
    auto open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
    auto root = reinterpret_cast<DefaultRoot>(::dlsym(x11, "XDefaultRootWindow"));
    auto xfree = reinterpret_cast<Free>(::dlsym(x11, "XFree"));
    auto alloc = reinterpret_cast<AllocInfo>(::dlsym(xss, "XScreenSaverAllocInfo"));
    auto query = reinterpret_cast<QueryInfo>(::dlsym(xss, "XScreenSaverQueryInfo"));
    if (!open || !close || !root || !xfree || !alloc || !query) return 0;
    void* display = open(nullptr);
    if (!display) return 0;
    double seconds = 0;
    if (XssInfo* info = alloc()) {
        if (query(display, root(display), info)) seconds = static_cast<double>(info->idle) / 1000.0;
        xfree(info);
    }
    close(display);
    return seconds;
}

}  // namespace

Result<Process> SystemDesktop::start_sleep_prevention() {
    // The tool's standard input is a pipe whose only writer is this process, and nothing is
    // ever written to it: when the app ends, however it ends, the system closes it and the
    // reader sees its end. caffeinate is also told to watch this process (-w).
    ProcessSpec spec;
    spec.in = Stdio::Pipe;
    spec.out = Stdio::Null;
    spec.err = Stdio::Inherit;
    if (on_path("caffeinate")) {
        spec.program = "caffeinate";
        spec.args = {"-dims", "-w", std::to_string(::getpid())};
    } else {
        // The inhibitor lasts as long as its command: "cat" on that pipe, which ends with the app.
        spec.program = "systemd-inhibit";
        spec.args = {"--what=idle:sleep", "--who=VELTO", "--why=your agent is at work", "cat"};
    }
    auto proc = Process::start(spec);
    if (!proc) return fail(spec.program + ": " + proc.error());
    return proc;
}

void SystemDesktop::play_alert() {
    (void)start_detached({.program = "paplay", .args = {"/usr/share/sounds/freedesktop/stereo/complete.oga"}});
}

bool SystemDesktop::copy_to_clipboard(const std::string& text) {
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard lock(clipboard_mu_);
        handler = clipboard_;
    }
    return handler && handler(text);
}

bool SystemDesktop::open_url(const std::string& url, std::chrono::milliseconds wait) {
    // The opener goes on by itself after the wait (it may be showing the browser).
    auto ended = start_detached_within({.program = "xdg-open", .args = {url}}, wait);
    if (!ended) return false;
    return !*ended || **ended == 0;
}

double SystemDesktop::idle_seconds() {
    if (!std::getenv("DISPLAY")) return 0;
    std::lock_guard lock(x11_mu_);
    if (!x11_tried_) {
        x11_tried_ = true;
        x11_ = ::dlopen("libX11.so.6", RTLD_LAZY);
        xss_ = ::dlopen("libXss.so.1", RTLD_LAZY);
    }
    return x11_idle_seconds(x11_, xss_);
}

void SystemDesktop::set_clipboard_handler(std::function<bool(const std::string&)> handler) {
    std::lock_guard lock(clipboard_mu_);
    clipboard_ = std::move(handler);
}

std::optional<std::string> host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return trim(lossy_utf8(name));
}

}  // namespace velto::platform
