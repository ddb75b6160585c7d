// Reading a folder that a running engine may be changing meanwhile: transfer
// files come and go, a version leaves for the trash just before its
// successor takes its place, a pulled deletion takes a whole directory away.
// What vanishes between the listing and the reading is not there; a wait
// (waitFor) looks again until the folder has settled, and a check made then
// compares full contents.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

struct Listed {
    enum Kind { File, Dir, Link, Other };
    std::string rel;   // relative to the root listed
    std::string path;  // the root joined with rel
    Kind kind;
};

// What root holds (only its own entries unless deep; links are not
// followed below root), sorted by relative path, without transfer files.
std::vector<Listed> listFolder(const std::string& root, bool deep);

// The paths of the transfer files below root, sorted.
std::vector<std::string> transferFiles(const std::string& root);

// Reads the file at path, giving its bytes to take a piece at a time, and
// its status to st when given. False when no file is there (any more).
bool readChunks(const std::string& path, const std::function<void(std::string_view)>& take,
                struct stat* st = nullptr);

// The content of the file at path; none when no file is there (any more).
std::optional<std::string> readIfThere(const std::string& path);

// What root holds (as listFolder), each path with a file's content, or
// "<dir>", "<link>" or "<other>" (a pipe, a device) for what is no file.
std::map<std::string, std::string> folderContents(const std::string& root, bool deep);

}  // namespace qm::test
