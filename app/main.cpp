#include <cstdio>

int main() {
    std::puts("Wendar: the windows of the application are not built yet; the session core, the services and "
              "the SSH client process are.");
    return 0;
}
