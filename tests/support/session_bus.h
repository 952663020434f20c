#pragma once
// A private D-Bus session bus for a test, and small stand-ins for the desktop's services on it: the
// notification service and the status area's watcher. Each stand-in serves on a thread of its own
// and records what it was asked; all members are thread-safe.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace velto::test {

// A dbus-daemon of the test's own, gone with the object. Nothing is started on demand on it.
class PrivateSessionBus {
public:
    static Result<std::unique_ptr<PrivateSessionBus>> start(const std::filesystem::path& dir);
    ~PrivateSessionBus();
    // The address for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    PrivateSessionBus() = default;
    std::optional<platform::Process> daemon_;
    std::string address_;
};

struct SeenNotification {
    std::uint32_t id = 0;
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::string desktop_entry;  // the "desktop-entry" hint
};

// org.freedesktop.Notifications: takes every notification, and clicks one on request.
class FakeNotificationService {
public:
    // `body_markup`: whether it says it reads markup in the body.
    static Result<std::unique_ptr<FakeNotificationService>> start(const std::string& bus_address,
                                                                  bool body_markup = true);
    ~FakeNotificationService();

    std::vector<SeenNotification> seen() const;
    // Waits until `count` notifications came; false at the deadline.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The user clicks the notification: its "default" action is invoked.
    void click(std::uint32_t id);

    struct Core;

private:
    explicit FakeNotificationService(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

// org.kde.StatusNotifierWatcher with a host: the status area a status icon registers with. It reads
// a registered item's menu and clicks its entries as the user would.
class FakeStatusArea {
public:
    static Result<std::unique_ptr<FakeStatusArea>> start(const std::string& bus_address);
    ~FakeStatusArea();

    // Waits until an item registered; false at the deadline.
    bool wait_for_item(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The labels of the item's menu entries, in order (separators left out), with "(x)" after a
    // radio entry that is on.
    Result<std::vector<std::string>> menu();
    // Clicks the entry with this label.
    Status click(const std::string& label);

    struct Core;

private:
    explicit FakeStatusArea(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace velto::test
