#include "tests/support/session_bus.h"

#include <gio/gio.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/read_line.h"
#include "tests/support/wait.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// A connection of its own to the bus, served by a thread with a main loop of its own.
class BusThread {
public:
    // `setup` runs on the thread with the connection; its false ends the thread at once.
    Status start(const std::string& address, std::function<bool(GDBusConnection*)> setup) {
        // Carries the outcome from the new thread back to the caller: an empty text means success,
        // anything else is the reason for the failure. The thread may use `ready` by reference
        // because start does not return before the value has arrived.
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, setup = std::move(setup), &ready] {
            GMainContext* context = g_main_context_new();
            // GDBus delivers calls for a registered object to the context that was the thread's
            // default at registration. Pushing it before `setup` is what makes the handlers run on
            // this thread.
            g_main_context_push_thread_default(context);
            GError* error = nullptr;
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (!connection_) {
                ready.set_value(error ? error->message : "no connection");
                if (error) g_error_free(error);
            } else if (!setup(connection_)) {
                ready.set_value("the service could not be set up");
            } else {
                // Stored before the promise is fulfilled, so the thread that returns from start
                // already sees it and can stop the loop.
                loop_ = g_main_loop_new(context, FALSE);
                g_main_context_invoke(
                    context,
                    [](gpointer p) -> gboolean {
                        static_cast<std::promise<std::string>*>(p)->set_value("");
                        return G_SOURCE_REMOVE;
                    },
                    &ready);
                g_main_loop_run(loop_);
            }
            // The connection is closed on the thread that opened it, once the loop has ended.
            // Closing it also makes the bus release the service's name.
            if (connection_) {
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
                connection_ = nullptr;
            }
            g_main_context_pop_thread_default(context);
            // Drops only this thread's reference; the loop holds its own until stop releases it.
            g_main_context_unref(context);
        });
        const std::string failure = started.get();
        if (!failure.empty()) return fail(failure);
        return ok_status();
    }

    // Quitting the loop lets the thread close its connection, and the join waits for that. A
    // second call finds no loop and no joinable thread and does nothing. It must not run on the
    // bus thread, which cannot join itself.
    void stop() {
        if (loop_) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
        if (loop_) g_main_loop_unref(loop_);
        loop_ = nullptr;
    }

    // Borrowed, not a new reference: usable from a successful start until stop.
    GDBusConnection* connection() const { return connection_; }

private:
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

// Waits up to 5 seconds for the bus to answer. This works before the main loop runs, because a
// synchronous GDBus call does not depend on the caller's loop.
bool own_name(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

// Returns 0 both for XML that does not parse and for a refused registration. Only the first
// interface in the XML is registered. `data` is passed to the handlers as it is and never freed
// here, so it must outlive the registration.
guint register_object(GDBusConnection* connection, const char* path, const char* xml,
                      const GDBusInterfaceVTable* vtable, gpointer data) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!node) return 0;
    const guint id =
        g_dbus_connection_register_object(connection, path, node->interfaces[0], vtable, data, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go now.
    g_dbus_node_info_unref(node);
    return id;
}

// One stand-in service: its object at `path` described by `xml`, under the well-known `name`.
struct Service {
    // These are all borrowed pointers. The lambda in serve copies the struct but not what it
    // points to, so the strings, the table and the data must outlast the bus thread.
    const char* name;
    const char* path;
    const char* xml;
    const GDBusInterfaceVTable* vtable;
    gpointer data;
};

// The object is registered before the name is claimed, so a client that sees the name appear
// already finds the object behind it. If registration fails, the name is not requested at all.
Status serve(BusThread& bus, const std::string& address, const Service& service) {
    return bus.start(address, [service](GDBusConnection* c) {
        return register_object(c, service.path, service.xml, service.vtable, service.data) != 0 &&
               own_name(c, service.name);
    });
}

}  // namespace

// ---- the bus --------------------------------------------------------------------------------

Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::start(const std::filesystem::path& dir) {
    // `dir` must already exist: it receives both this file and the daemon's socket. The daemon
    // picks the socket's name itself, which is why the address has to be read from its output.
    const auto config = dir / "session-bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    // It ends with the test however the test ends.
    auto daemon =
        platform::Process::start({.program = "setpriv",
                                  .args = {"--pdeathsig", "KILL", "--", "dbus-daemon",
                                           "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                                  .out = platform::Stdio::Pipe});
    // setpriv replaces itself with dbus-daemon, and --nofork keeps the daemon in that same
    // process, so killing this child ends the bus itself. The address is printed to descriptor 1,
    // the pipe.
    if (!daemon) return fail("dbus-daemon did not start: " + daemon.error());
    auto out = daemon->take_stdout();
    std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus());
    bus->address_ = read_line(out.get(), 20s);
    // The daemon is handed over before the address is checked, so that on the error return below
    // the bus object's destructor kills and reaps it.
    bus->daemon_.emplace(std::move(*daemon));
    if (bus->address_.empty()) return fail("dbus-daemon reported no address");
    return bus;
}

// Waiting after the kill reaps the child, so no zombie stays behind.
PrivateSessionBus::~PrivateSessionBus() {
    if (daemon_) {
        (void)daemon_->kill();
        (void)daemon_->wait();
    }
}

// ---- notifications --------------------------------------------------------------------------

struct FakeNotificationService::Core {
    BusThread bus;
    // Not guarded by the mutex: it is set before the bus thread starts and only read afterwards.
    bool body_markup = true;
    mutable std::mutex mu;
    std::vector<SeenNotification> seen;
    // Ids start at 1 because the notification protocol does not allow a server to return 0.
    std::uint32_t next_id = 1;
};

namespace {

// GDBus checks incoming calls against this description before it runs the handler, so the handler
// can unpack the arguments without testing their types. A changed signature here needs the
// matching format string there.
constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

// Runs on the bus thread. Returning a value gives up the invocation, so every branch must answer
// exactly once.
void on_notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* core = static_cast<FakeNotificationService::Core*>(data);
    const std::string name = method;
    if (name == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        // The "&s" strings point into `params` and are copied below, while the iterator and the
        // hints are owned here and must be released. `replaces` is not acted on: a replacing
        // notification gets a new id and is stored as one more entry.
        g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        SeenNotification seen{.app_name = app, .summary = summary, .body = body};
        // The protocol sends actions as a flat list of key and label pairs, and it is kept flat:
        // one action "default" labelled "Open" gives two elements.
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) seen.actions.push_back(action);
        g_variant_iter_free(actions);
        const gchar* entry = nullptr;
        // The hint is optional; when it is absent or not a string, desktop_entry stays as it was.
        // The text is copied before the hints are released.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) seen.desktop_entry = entry;
        g_variant_unref(hints);
        {
            std::lock_guard lock(core->mu);
            // Taking the id and storing the entry under one lock keeps the list in id order: the
            // first has id 1 at index 0. It is stored before the reply goes out, so a sender that
            // has its id can already be found in seen().
            seen.id = core->next_id++;
            core->seen.push_back(seen);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", seen.id));
    } else if (name == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "body");
        g_variant_builder_add(&caps, "s", "actions");
        // Leaving this capability out lets a test see how the sender words its body for a server
        // without markup.
        if (core->body_markup) g_variant_builder_add(&caps, "s", "body-markup");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else {
        // In practice CloseNotification: it gets an empty reply, the entry stays in `seen`, and no
        // NotificationClosed signal is sent.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace

Result<std::unique_ptr<FakeNotificationService>> FakeNotificationService::start(const std::string& bus_address,
                                                                                bool body_markup) {
    auto core = std::make_shared<Core>();
    core->body_markup = body_markup;
    // Static because all instances use the same handler table; what differs between them is the
    // Core pointer passed as data.
    static const GDBusInterfaceVTable vtable{on_notifications_call, nullptr, nullptr, {}};
    auto started = serve(
        core->bus, bus_address,
        {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml, &vtable, core.get()});
    if (!started) return fail(started.error());
    return std::unique_ptr<FakeNotificationService>(new FakeNotificationService(std::move(core)));
}

// The handlers hold a plain pointer to the Core, so their thread must have ended before the last
// reference is dropped.
FakeNotificationService::~FakeNotificationService() { core_->bus.stop(); }

std::vector<SeenNotification> FakeNotificationService::seen() const {
    std::lock_guard lock(core_->mu);
    return core_->seen;
}

// Counts everything since the start, not since this call: after two notifications, waiting for one
// more means passing 3.
bool FakeNotificationService::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return seen().size() >= count; }, timeout);
}

// Broadcasts the signal, always with the action key "default", and does not check that `id` was
// ever handed out. The flush means it has left this connection on return, not that the application
// has handled it.
void FakeNotificationService::click(std::uint32_t id) {
    g_dbus_connection_emit_signal(core_->bus.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(core_->bus.connection(), nullptr, nullptr);
}

// ---- the status area --------------------------------------------------------------------------

struct FakeStatusArea::Core {
    BusThread bus;
    // Guards `service` and `path`, which belong together and are set and copied as a pair. An
    // empty `service` means that no icon has registered yet.
    mutable std::mutex mu;
    std::string service;  // the item's bus name
    std::string path;     // its object path
};

namespace {

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// Keeps only the latest item, so a second registration replaces the first.
// RegisterStatusNotifierHost is accepted with an empty reply and otherwise ignored.
void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* core = static_cast<FakeStatusArea::Core*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* item = nullptr;
        g_variant_get(params, "(&s)", &item);
        std::lock_guard lock(core->mu);
        // Either an object path on the caller's connection, or a bus name with the usual path.
        core->service = item[0] == '/' ? sender : item;
        // With ":1.5" as sender, "/my/item" gives service ":1.5" and path "/my/item";
        // "org.example.Item" gives that name and "/StatusNotifierItem".
        core->path = item[0] == '/' ? item : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError**, gpointer data) {
    auto* core = static_cast<FakeStatusArea::Core*>(data);
    const std::string name = property;
    // True although no host ever registers, so that an application that asks first goes on to show
    // its icon.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(core->mu);
    // The list has at most one element, the name and path joined, such as
    // ":1.5/StatusNotifierItem"; before any registration it is empty.
    if (!core->service.empty()) g_variant_builder_add(&items, "s", (core->service + core->path).c_str());
    return g_variant_builder_end(&items);
}

struct MenuEntry {
    int id = 0;
    std::string label;
    bool radio_on = false;
};

// The entries of a dbusmenu layout (id, properties, children), depth first.
void read_layout(GVariant* layout, std::vector<MenuEntry>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The "@" formats return new references to both containers, which are released at the end;
    // label and type only point into `props` and are used before that.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    gint32 toggle = 0;
    const bool separator = g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator";
    // Item 0 is the root and not an entry. An item that is skipped here still has its children
    // read below. Whether an entry is enabled or visible is not looked at, so disabled and hidden
    // ones are listed too.
    if (id != 0 && !separator && g_variant_lookup(props, "label", "&s", &label)) {
        const gchar* toggle_type = nullptr;
        const bool radio =
            g_variant_lookup(props, "toggle-type", "&s", &toggle_type) && std::string(toggle_type) == "radio";
        g_variant_lookup(props, "toggle-state", "i", &toggle);
        // `toggle` stays 0 when the property is missing, so a radio item without a state counts as
        // off. A ticked checkmark item is not marked either, since only radio items qualify.
        out.push_back({id, label, radio && toggle == 1});
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Each child comes wrapped in a variant and is a new reference, released after its own subtree
    // is read. A parent goes before its children: "Mode" holding "On" and "Off" gives Mode, On,
    // Off.
    while (g_variant_iter_next(&iter, "v", &child)) {
        read_layout(child, out);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

// Takes over `error` and frees it, so the caller must not use it afterwards; the message is copied
// first.
std::string error_text(GError* error, const char* otherwise) {
    std::string why = error ? error->message : otherwise;
    if (error) g_error_free(error);
    return why;
}

// Where the registered item's menu lives: its bus name and the menu's object path.
struct MenuPlace {
    std::string service;
    std::string path;
};

Result<MenuPlace> find_menu(FakeStatusArea::Core& core) {
    MenuPlace place;
    std::string item_path;
    {
        // Copies both values and releases the lock before the D-Bus call, which may take 5
        // seconds, so that the handlers on the bus thread are not held up.
        std::lock_guard lock(core.mu);
        place.service = core.service;
        item_path = core.path;
    }
    if (place.service.empty()) return fail("no status icon registered");
    GError* error = nullptr;
    // Blocks the calling thread until the item answers, so the application must serve its icon
    // from another thread; otherwise the call runs into its 5 second limit.
    GVariant* menu = g_dbus_connection_call_sync(core.bus.connection(), place.service.c_str(), item_path.c_str(),
                                                 "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!menu) return fail(error_text(error, "no menu"));
    GVariant* inner = nullptr;
    g_variant_get(menu, "(v)", &inner);
    // The Menu property holds an object path, which g_variant_get_string accepts like a string. It
    // is copied before the variant goes.
    place.path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);
    return place;
}

Result<std::vector<MenuEntry>> menu_entries(FakeStatusArea::Core& core, const MenuPlace& place) {
    // The lone null makes an empty list, with which the menu protocol returns every property, so
    // read_layout gets label, type and toggle state in one call.
    const gchar* no_props[] = {nullptr};
    GError* error = nullptr;
    GVariant* layout =
        g_dbus_connection_call_sync(core.bus.connection(), place.service.c_str(), place.path.c_str(),
                                    "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props),
                                    G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!layout) return fail(error_text(error, "no layout"));
    guint32 revision = 0;
    GVariant* root = nullptr;
    // The revision is unpacked but not used: every call fetches the whole layout again, so an
    // earlier menu is never reused.
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    std::vector<MenuEntry> out;
    read_layout(root, out);
    g_variant_unref(root);
    g_variant_unref(layout);
    return out;
}

}  // namespace

Result<std::unique_ptr<FakeStatusArea>> FakeStatusArea::start(const std::string& bus_address) {
    auto core = std::make_shared<Core>();
    static const GDBusInterfaceVTable vtable{on_watcher_call, on_watcher_property, nullptr, {}};
    // Returns only once the name is owned, so an application started after this finds the watcher
    // at its first try.
    auto started = serve(core->bus, bus_address,
                         {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, &vtable, core.get()});
    if (!started) return fail(started.error());
    return std::unique_ptr<FakeStatusArea>(new FakeStatusArea(std::move(core)));
}

FakeStatusArea::~FakeStatusArea() { core_->bus.stop(); }

// Stays true after the first registration, because nothing clears the item when its application
// goes away.
bool FakeStatusArea::wait_for_item(std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            std::lock_guard lock(core_->mu);
            return !core_->service.empty();
        },
        timeout);
}

// Returns the labels in menu order, with " (x)" added to the radio entry that is on: "Dark"
// becomes "Dark (x)".
Result<std::vector<std::string>> FakeStatusArea::menu() {
    auto place = find_menu(*core_);
    if (!place) return fail(place.error());
    auto entries = menu_entries(*core_, *place);
    if (!entries) return fail(entries.error());
    std::vector<std::string> labels;
    for (const auto& e : *entries) labels.push_back(e.label + (e.radio_on ? " (x)" : ""));
    return labels;
}

// Looks the menu up afresh, so the id sent belongs to the current layout. `label` is the plain
// text without the " (x)" that menu() adds, and the first of several equal labels is clicked.
Status FakeStatusArea::click(const std::string& label) {
    auto place = find_menu(*core_);
    if (!place) return fail(place.error());
    auto entries = menu_entries(*core_, *place);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
        if (e.label != label) continue;
        GError* error = nullptr;
        GVariant* done = g_dbus_connection_call_sync(
            core_->bus.connection(), place->service.c_str(), place->path.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        // Null means an error or a timeout; an empty reply is still a non-null value. Success says
        // that the item answered the call, so its effects need their own wait.
        if (!done) return fail(error_text(error, "the click was refused"));
        g_variant_unref(done);
        return ok_status();
    }
    return fail("no menu entry " + label);
}

}  // namespace velto::test
