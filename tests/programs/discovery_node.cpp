// A computer that only runs discovery, for tests that need one in a network
// namespace of its own and stop it by killing the process.
//
//   discovery_node ID NAME SESSION_PORT KEY_BYTE [FOLDER_ID:LABEL:REL:GEN]...
//
// The shared key is 32 copies of KEY_BYTE. Prints "ready" once discovery
// runs, then one line per accepted beacon:
//   peer ID IP PORT NAME FOLDER_ID:LABEL:REL:GEN,...
#include "sync/discovery.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

using namespace qm;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: discovery_node ID NAME SESSION_PORT KEY_BYTE [FOLDER]...\n");
        return 2;
    }
    beacon me;
    me.ID = argv[1];
    me.Name = argv[2];
    me.Port = std::atoi(argv[3]);
    Key key;
    key.fill(static_cast<unsigned char>(std::atoi(argv[4])));
    if (argc > 5) me.Folders.emplace();
    for (int i = 5; i < argc; i++) {
        std::string s = argv[i];
        FolderInfo f;
        auto a = s.find(':'), b = s.find(':', a + 1), c = s.find(':', b + 1);
        f.ID = s.substr(0, a);
        f.Label = s.substr(a + 1, b - a - 1);
        f.Rel = s.substr(b + 1, c - b - 1);
        f.Gen = std::atoll(s.c_str() + c + 1);
        me.Folders->push_back(f);
    }
    auto d = startDiscovery(
        me.ID, [key] { return key; }, [me] { return me; },
        [](Peer p) {
            std::string folders;
            for (const auto& f : p.Folders)
                folders += (folders.empty() ? "" : ",") + f.ID + ":" + f.Label + ":" + f.Rel + ":" +
                           std::to_string(f.Gen);
            std::printf("peer %s %s %d %s %s\n", p.ID.c_str(), p.IP.c_str(), p.Port, p.Name.c_str(),
                        folders.c_str());
            std::fflush(stdout);
        },
        nullptr);
    if (!d) {
        std::printf("error %s\n", d.error().text.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
