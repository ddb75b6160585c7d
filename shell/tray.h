// The shell's side of the tray: the menu specification, the refresh task and
// what a chosen item does (runTray and qmTrayClicked are in shell/shell.h).
//
// The menu specification is UTF-8 text with one record per menu row, top to
// bottom: the item ID in decimal, 0x1F, "1" (can be chosen) or "0"
// (disabled), 0x1F, the title, 0x1E. An empty title is a separator. There is
// no escaping, so no title may hold 0x1E, 0x1F or NUL.
#pragma once

#include "sync/task.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qm {

// What the menu shows, read from the engine and the login item.
struct MenuState {
    std::vector<std::string> peers;  // names of the computers online, as the engine orders them
    size_t folders = 0;              // number of synced folders
    bool login = false;              // the login item is present
};

// The disabled status row: "No other computers found yet" or "Online with
// A, B", then "  ·  N folder(s)" when there are folders. Control characters
// are removed from names, and invalid UTF-8 becomes U+FFFD.
std::string statusLine(const std::vector<std::string>& peers, size_t folders);

// The whole menu specification for a state: always the same ten rows.
std::string menuSpec(const MenuState& s);

// Reads the engine and the login item and hands a fresh specification to the
// native part. The refresh task is its only caller.
void rebuildMacMenu();

// The refresh task's body: serves refreshCh until runTray's main loop has
// ended.
void refreshLoop();

// The time refresh requests are given to gather before a pass: 150 ms.
void gatherRequests();

// Serves one-slot refresh requests until *quit is set (forever when quit is
// null): wait for one, let further requests gather (gather, which waits;
// one of them is taken along), then run pass. Whoever sets *quit then puts a
// request, so that a waiting loop wakes and returns.
void serveRefreshes(OneSlot& ch, const std::function<void()>& pass, const std::atomic<bool>* quit = nullptr,
                    const std::function<void()>& gather = gatherRequests);

}  // namespace qm
