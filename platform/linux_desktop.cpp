// Linux implementations of the desktop services.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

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

std::mutex clipboard_mu;
std::function<bool(const std::string&)> clipboard_handler;

// Idle time through the X11 screen-saver extension, loaded on demand so the app runs without X.
double x11_idle_seconds() {
    // Xlib is not thread-safe without XInitThreads, and several plan requests may ask at once.
    static std::mutex& mu = *new std::mutex;
    std::lock_guard lock(mu);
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
    if (!std::getenv("DISPLAY")) return 0;
    static void* x11 = ::dlopen("libX11.so.6", RTLD_LAZY);
    static void* xss = ::dlopen("libXss.so.1", RTLD_LAZY);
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

class LinuxDesktop final : public Desktop {
public:
    Result<Process> start_sleep_prevention() override {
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

    void play_alert() override {
        (void)start_detached({.program = "paplay", .args = {"/usr/share/sounds/freedesktop/stereo/complete.oga"}});
    }

    bool copy_to_clipboard(const std::string& text) override {
        std::function<bool(const std::string&)> handler;
        {
            std::lock_guard lock(clipboard_mu);
            handler = clipboard_handler;
        }
        return handler && handler(text);
    }

    bool open_url(const std::string& url, std::chrono::milliseconds wait) override {
        auto opener = Process::start({.program = "xdg-open", .args = {url}});
        if (!opener) return false;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto exited = opener->try_wait();
            if (!exited) return true;  // cannot tell; it did start
            if (*exited) return **exited == 0;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(20), deadline - std::chrono::steady_clock::now()));
        }
        return true;  // a dropped opener is reaped when it ends
    }

    double idle_seconds() override { return x11_idle_seconds(); }
};

}  // namespace

Desktop& system_desktop() {
    // Never destroyed: detached threads may ask for the idle time while the process exits.
    static LinuxDesktop* desktop = new LinuxDesktop;
    return *desktop;
}

void set_clipboard_handler(std::function<bool(const std::string&)> handler) {
    std::lock_guard lock(clipboard_mu);
    clipboard_handler = std::move(handler);
}

std::optional<std::string> host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return trim(lossy_utf8(name));
}

}  // namespace velto::platform
