// qzrun entry point. The shell takes over from here.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::puts("qzrun 0.1.0");
    return 0;
}
