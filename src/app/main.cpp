#include <cstdio>

int main() {
    std::fputs("dorv-ruze: the shell is not built yet\n", stderr);
    return 1;
}
