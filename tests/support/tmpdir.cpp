/*
 * Implements the test helpers for temporary directories, files and file size limits. Failures are
 * reported with ADD_FAILURE, so the test goes on and is marked failed. TempDir makes its directory
 * with mkdtemp and removes it recursively when destroyed. FileSizeLimit lowers the soft
 * RLIMIT_FSIZE while SIGXFSZ is ignored, and puts both back when destroyed.
 */
#include "tests/support/tmpdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace qm::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp rewrites the six X's in place, which is why it is
    // given tmpl.data().
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quillmere-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    dir = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; open them up first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Each directory is opened up as it is visited, before increment descends into it, so a
        // mode-000 subdirectory becomes readable in time to be walked. Links are skipped so
        // nothing outside is changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    // The iterator never visits the top directory itself.
    chmod(dir.c_str(), 0755);
    // The error_code overload keeps the destructor from throwing; leftovers are ignored.
    std::filesystem::remove_all(dir, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void setMTime(const std::string& path, long long nanos) {
    timespec ts[2];
    // The nanoseconds are split into seconds and a remainder: 1'500'000'000 gives 1 s and
    // 500'000'000 ns. Both the access and the modification time are set.
    ts[0].tv_sec = ts[1].tv_sec = nanos / 1000000000LL;
    ts[0].tv_nsec = ts[1].tv_nsec = nanos % 1000000000LL;
    if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        ADD_FAILURE() << "cannot set the time of " << path;
}

FileSizeLimit::FileSizeLimit(unsigned long limit) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process.
    oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    // Only the soft limit changes. The hard limit stays, and setrlimit fails if limit exceeds it.
    old = r.rlim_cur;
    r.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &r) != 0) ADD_FAILURE() << "cannot limit the file size";
}

FileSizeLimit::~FileSizeLimit() {
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    r.rlim_cur = old;
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, oldHandler);
}

}  // namespace qm::test
