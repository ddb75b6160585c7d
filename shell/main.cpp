// Program entry. Until the application shell is in place this only reports
// that the program cannot run yet.
#include <cstdio>

int main() {
    std::fputs("quillmere: the application shell is not built yet\n", stderr);
    return 1;
}
