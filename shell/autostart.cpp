#include "shell/autostart.h"

#include "shell/paths.h"
#include "shell/shell.h"
#include "sync/fileio.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// The path of the running program as the system reports it.
Result<std::string> programPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) >= sizeof buf) return fail(sysError("readlink", "/proc/self/exe", ENAMETOOLONG));
    return std::string(buf, static_cast<size_t>(n));
}

// One argument of an Exec key: quoted with the characters that quoting
// reserves escaped, "%" doubled (it starts a field code), then escaped once
// more by the rules for any string value (backslash, control characters).
std::string execArgument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// The login item is written in place, not through a temporary file.
Status writeInPlace(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(sysError("open", path, errno));
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return fail(sysError("write", path, err));
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) return fail(sysError("close", path, errno));
    return {};
}

}  // namespace

std::string autostartEntry(const std::string& program) {
    return "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=" + execArgument(program) + "\n";
}

std::string agentPath() {
    return joinPath(joinPath(userConfigDir(), "autostart"), std::string(kAgentLabel) + ".desktop");
}

bool autostartEnabled() {
    struct stat st;
    return stat(agentPath().c_str(), &st) == 0;
}

Status setAutostart(bool on) {
    std::string path = agentPath();
    if (!on) {
        // ENOTDIR: a parent is a file, so there is no entry either.
        if (unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
            return fail(sysError("remove", path, errno));
        return {};
    }
    auto program = programPath();
    if (!program) return fail(program.error());
    if (auto s = mkdirAll(std::string(dirName(path)), 0755); !s) return s;
    return writeInPlace(path, autostartEntry(*program));
}

}  // namespace qm
