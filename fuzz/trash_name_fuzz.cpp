// Arbitrary bytes as the name of a file that a peer made: reading the time
// back from a trash name must not crash, and the time read from the trash
// name of such a file is exactly the moment it entered the trash, whatever
// the name held: pruning removes it neither sooner nor later than 30 days
// after. Every trash name fits in 255 bytes, keeps the extension when that
// leaves room for the time, is cut only between two characters (a name in
// UTF-8 stays in UTF-8), and so do the plainer names that a volume which
// refuses the first one gets.
#include "sync/folder.h"
#include "sync/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

void check(std::string_view name, const std::tm& local, int64_t moved) {
    const bool utf8 = qm::validUTF8(name);
    const size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    const std::string_view base = name.substr(0, name.size() - ext.size());
    for (int n : {1, 2, 17, 10'000}) {
        const std::string got = qm::trashName(name, local, n);
        if (got.size() > 255) std::abort();
        if (qm::trashStamp(got) != moved * 1'000'000'000) std::abort();
        if (utf8 && !qm::validUTF8(got)) std::abort();
        // got is a head of the base, the time and number, and a head of the
        // extension; each head is whole when the whole name has room.
        const std::string stamp = qm::trashName("", local, n);
        std::string_view rest = got, e;
        if (!ext.empty()) e = rest.substr(rest.rfind('.'));
        rest.remove_suffix(e.size());
        if (!ext.starts_with(e) || !rest.ends_with(stamp)) std::abort();
        rest.remove_suffix(stamp.size());
        if (!base.starts_with(rest)) std::abort();
        if (ext.size() + stamp.size() <= 255 && e != ext) std::abort();
        if (name.size() + stamp.size() <= 255 && rest != base) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    (void)qm::trashStamp(name);

    std::time_t moved = 1'700'000'000;
    std::tm local{};
    localtime_r(&moved, &local);
    check(name, local, moved);
    for (bool ascii : {false, true}) {
        std::string plain = qm::plainName(name, ascii);
        if (!qm::validUTF8(plain)) std::abort();
        for (unsigned char c : plain)
            if (c < 0x20 || c == 0x7F || std::string_view("\"*:<>?\\|").find(char(c)) != std::string_view::npos ||
                (ascii && c >= 0x80))
                std::abort();
        check(plain, local, moved);
    }
    return 0;
}
