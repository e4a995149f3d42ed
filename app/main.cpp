#include "app/shell/AppDelegate.h"

int main(int argc, char** argv) {
    wendar::AppDelegate delegate;
    return delegate.run(argc, argv);
}
