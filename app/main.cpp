/*
 * Starts the application by running the delegate, and gives it a factory that builds each server
 * selection window over the delegate's shell and session services.
 */
#include "app/servers/ShellServerSelectionWindow.h"
#include "app/shell/AppDelegate.h"

#include <memory>

int main(int argc, char** argv) {
    wendar::AppDelegate delegate;
    delegate.makeServerSelectionWindowController = [&delegate] {
        return std::make_unique<wendar::ShellServerSelectionWindow>(delegate.serverSelectionShell(),
                                                                    delegate.sessionServices);
    };
    return delegate.run(argc, argv);
}
