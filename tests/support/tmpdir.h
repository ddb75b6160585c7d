// Helpers for tests: temporary directories and small file utilities.
#pragma once

#include <string>

namespace qm::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    // dir joined with rel.
    std::string operator/(const std::string& rel) const { return dir + "/" + rel; }

private:
    std::string dir;
};

// Whole-file helpers; they fail the current test on error.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Sets a file's modification time to nanos since the Unix epoch.
void setMTime(const std::string& path, long long nanos);

// While it lives, no file that this process writes may grow past limit
// bytes: a write beyond fails (EFBIG), as on a full disk, instead of raising
// SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long limit);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long old;
    void (*oldHandler)(int);
};

}  // namespace qm::test
