// Stands in for kiv-bridge beside a copy of kiv: prints the arguments it was given on one line
// and ends with status 7, so a test sees both pass through `kiv bridge`.

#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("%s%s", i > 1 ? " " : "", argv[i]);
    std::printf("\n");
    return 7;
}
