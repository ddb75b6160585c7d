// A minimal StatusNotifierWatcher and StatusNotifier host for tests: it owns
// the watcher name on the session bus, records every registration of an item
// and who read its list of items, and reads and drives the items' exported
// menus (com.canonical.dbusmenu).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// One row of an exported menu, top level only.
struct DbusMenuRow {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;

    bool operator==(const DbusMenuRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const DbusMenuRow& r) {
    if (r.separator) return os << "---";
    return os << "{" << r.id << ", " << (r.enabled ? "on" : "off") << ", \"" << r.label << "\"}";
}

// The watcher serves method calls on a thread of its own, so the thread that
// uses it may block in calls while the item's process (or its main loop)
// answers. A registration or a reading of the list is recorded only once
// its answer is on its way, so a call made after seeing it reaches the
// item's process behind that answer. Lock: mu guards items and readers.
class SniWatcher {
public:
    SniWatcher();  // fails the current test when the name cannot be taken
    ~SniWatcher();
    SniWatcher(const SniWatcher&) = delete;
    SniWatcher& operator=(const SniWatcher&) = delete;

    struct Item {
        std::string bus;   // the item's unique bus name
        std::string path;  // its object path
        // How reading its menu went at the moment it registered, as a host
        // does on hearing of a new item: "" when the menu answered, else the
        // error.
        std::string menuAtRegistration;
    };
    // Waits for the first item to register.
    std::optional<Item> waitForItem(std::chrono::milliseconds timeout);
    // How many times items registered, the same item again included.
    size_t registrations();
    // How many times the bus name read the list of registered items.
    int listReadsBy(const std::string& bus);
    // Returns once the item's main loop has answered a call and the watcher
    // has served every call that came before that answer: whatever the item
    // sent on hearing an answer the watcher gave before is counted then.
    void settle(const Item& item);

    // The object path of an item's exported menu ("" on error).
    std::string menuPath(const Item& item);
    // The menu's top-level rows.
    std::vector<DbusMenuRow> layout(const Item& item, const std::string& menu);
    // Sends an event ("clicked", "opened", "closed") for the item with id.
    bool event(const Item& item, const std::string& menu, int id, const char* name);
    // The same event marked as wanting no answer, as a panel sends a click
    // that may end the item's program (which may then exit before it answers).
    bool post(const Item& item, const std::string& menu, int id, const char* name);
    // Asks the menu to get ready to show (the host does this before showing it).
    bool aboutToShow(const Item& item, const std::string& menu, int id);

private:
    void serve();
    void recordReader(const char* sender);

    GDBusConnection* conn = nullptr;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Item> items;          // one for each registration
    std::vector<std::string> readers;  // one for each reading of the list
    bool ready = false;
};

}  // namespace qm::test
