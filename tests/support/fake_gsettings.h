// A stand-in `gsettings` for window tests: a script in a temporary directory
// that is put first on PATH. For `gsettings get org.gnome.desktop.interface
// KEY` it prints the text set for KEY and exits with the status set for it;
// any other arguments fail.
#pragma once

#include "tests/support/tmpdir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace qm::test {

class FakeGsettings {
public:
    FakeGsettings() {
        writeFile(dir / "gsettings",
                  "#!/bin/sh\n"
                  "d=$(dirname \"$0\")\n"
                  "[ \"$1\" = get ] && [ \"$2\" = org.gnome.desktop.interface ] || exit 64\n"
                  "[ -f \"$d/$3.rc\" ] || exit 1\n"
                  "cat \"$d/$3.out\"\n"
                  "exit $(cat \"$d/$3.rc\")\n");
        chmod((dir / "gsettings").c_str(), 0755);
        const char* path = std::getenv("PATH");
        setenv("PATH", (dir.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    // What `gsettings get org.gnome.desktop.interface key` prints, and its status.
    void set(const std::string& key, const std::string& out, int status = 0) {
        writeFile(dir / (key + ".out"), out);
        writeFile(dir / (key + ".rc"), std::to_string(status));
    }

private:
    TempDir dir;
};

}  // namespace qm::test
