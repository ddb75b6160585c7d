// One change of a peer applied to a folder, in a process of its own, for
// tests that watch its file system calls or kill it at a chosen moment (see
// syscall_trap).
//
//   folder_op DATA_DIR ROOT receive REL MTIME FILE   FILE holds the bytes
//   folder_op DATA_DIR ROOT delete REL               a tombstone dated now
//   folder_op DATA_DIR ROOT dir REL                  a directory dated now
//   folder_op DATA_DIR ROOT scan                     the start-up sweep and one scan;
//                                                    prints "swept N" (transfer files removed)
//
// The folder's ID is 00000000000000aa and this computer's device ID
// 1111111111111111; the change comes from 2222222222222222, and the local
// file, which the index does not hold yet, counts as changed here. The index
// is then saved, as a pull does at its end. Prints "ok" and exits 0, or
// prints the error and exits 1.
#include "sync/folder.h"
#include "sync/task.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;

namespace {

class FileReader : public Reader {
public:
    explicit FileReader(int fd) : fd(fd) {}
    Result<size_t> read(std::span<char> buf) override {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) return fail(Error{"read: the file's bytes"});
        return size_t(n);
    }

private:
    int fd;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: folder_op DATA_DIR ROOT receive REL MTIME FILE | delete REL | dir REL | scan\n");
        return 2;
    }
    std::string op = argv[3], rel = argc > 4 ? argv[4] : "";
    auto fs =
        newFolderState(argv[1], Folder{"00000000000000aa", "Docs", argv[2], ""}, "1111111111111111", nullptr);
    Status s;
    if (op == "receive" && argc == 7) {
        int fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            std::printf("cannot read %s\n", argv[6]);
            return 1;
        }
        FileReader in(fd);
        s = fs->receive(rel, Entry{st.st_size, std::stoll(argv[5]), false, false, "2222222222222222"}, in);
        ::close(fd);
    } else if (op == "delete" && argc == 5) {
        s = fs->applyDelete(rel, Entry{0, nowNanos(), true, false, "2222222222222222"});
    } else if (op == "dir" && argc == 5) {
        s = fs->applyDir(rel, Entry{0, nowNanos(), false, true, "2222222222222222"});
    } else if (op == "scan") {
        int swept = fs->removeStaleTransfers();
        fs->scan();
        std::printf("swept %d\n", swept);
    } else {
        std::fprintf(stderr, "folder_op: unknown operation %s\n", op.c_str());
        return 2;
    }
    fs->save();
    if (!s) {
        std::printf("%s\n", s.error().text.c_str());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
