// The rules for a folder that the user proposes to sync: refusals with the
// sentence to show, and warnings that the dialog flows turn into a question.
// Plain functions of their arguments and the disk: no state, no locks, no
// logging, no failures.
#pragma once

#include "sync/task.h"

#include <chrono>
#include <string>
#include <vector>

namespace qm {

// Empty when the folder at path may be synced, else the sentence to show.
std::string checkPath(const std::string& path, const std::string& dataDir);
// True when child is parent or lies inside it, comparing cleaned paths
// without regard to letter case and without resolving links.
bool sameOrInside(const std::string& parent, const std::string& child);
// The folders of the system and of installed software, in the order checked.
std::vector<std::string> systemFolders();

inline constexpr int kSizeUpMaxFiles = 50'000;
inline constexpr int64_t kSizeUpMaxBytes = 50LL << 30;
inline constexpr Duration kSizeUpBudget = std::chrono::seconds(2);

// Empty, or a warning that the folder is very large: counted within budget,
// stopping at kSizeUpMaxFiles entries or kSizeUpMaxBytes bytes.
std::string sizeUp(const std::string& path, Duration budget = kSizeUpBudget);
// Empty for an empty or unreadable folder, else a sentence about the items
// already in it.
std::string describeContents(const std::string& path);

}  // namespace qm
