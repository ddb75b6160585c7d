// A stand-in for the zenity program. Put first on PATH, it records the
// arguments of every call and answers each call from what the test queued:
// an exit status and what to print. A call with no queued answer exits 1 with
// nothing printed, as zenity does on cancel. A call can also be held open
// until the test releases it.
#pragma once

#include "tests/support/tmpdir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace qm::test {

class FakeZenity {
public:
    FakeZenity() {
        writeFile(dir / "count", "0\n");
        writeFile(dir / "zenity",
                  "#!/bin/sh\n"
                  "d='" + dir.path() + "'\n"
                  "n=$(($(cat \"$d/count\") + 1))\n"
                  // Arguments first, then the counter, each put in place whole,
                  // so a reader never sees a half-written file or a count
                  // whose arguments are missing.
                  "printf '%s\\0' \"$@\" > \"$d/args.tmp.$$\" && mv \"$d/args.tmp.$$\" \"$d/args.$n\"\n"
                  "echo \"$n\" > \"$d/count.tmp.$$\" && mv \"$d/count.tmp.$$\" \"$d/count\"\n"
                  "while [ -e \"$d/hold.$n\" ]; do sleep 0.02; done\n"
                  "[ -e \"$d/out.$n\" ] && cat \"$d/out.$n\"\n"
                  "[ -e \"$d/status.$n\" ] && exit \"$(cat \"$d/status.$n\")\"\n"
                  "exit 1\n");
        chmod((dir / "zenity").c_str(), 0755);
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    }
    ~FakeZenity() { setenv("PATH", oldPath.c_str(), 1); }

    // The answer to the next call that has none yet.
    void answer(int status, const std::string& out = "") {
        next++;
        writeFile(dir / ("status." + std::to_string(next)), std::to_string(status) + "\n");
        if (!out.empty()) writeFile(dir / ("out." + std::to_string(next)), out);
    }
    void ok(const std::string& out = "") { answer(0, out); }
    void cancel() { answer(1); }
    void extra(const std::string& label) { answer(1, label + "\n"); }
    // The folder chooser's answer: the path and a line feed.
    void choose(const std::string& path) { answer(0, path + "\n"); }

    // Keeps call n (counting from 1) open until release(n).
    void hold(int n) { writeFile(dir / ("hold." + std::to_string(n)), ""); }
    void release(int n) { unlink((dir / ("hold." + std::to_string(n))).c_str()); }

    int count() const { return std::stoi(readFile(dir / "count")); }

    // Waits until at least n calls have been made; false after the hang
    // guard's time.
    bool waitCalls(int n) const {
        return waitFor([&] { return count() >= n && access((dir / ("args." + std::to_string(n))).c_str(), F_OK) == 0; });
    }

    // The arguments of every call so far, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> all;
        for (int n = 1; n <= count(); n++) {
            std::string raw = readFile(dir / ("args." + std::to_string(n)));
            std::vector<std::string> args;
            size_t start = 0;
            for (size_t i = 0; i < raw.size(); i++) {
                if (raw[i] == '\0') {
                    args.push_back(raw.substr(start, i - start));
                    start = i + 1;
                }
            }
            all.push_back(args);
        }
        return all;
    }

private:
    TempDir dir;
    std::string oldPath;
    int next = 0;
};

}  // namespace qm::test
