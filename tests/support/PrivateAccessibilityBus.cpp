#include "tests/support/PrivateAccessibilityBus.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

#include <stdexcept>

namespace wendar::test {

PrivateAccessibilityBus::PrivateAccessibilityBus() : folder_(std::make_unique<TemporaryDirectory>("wendar-a11y-")) {
    // The registry that the bus starts finds its bus through the same variable.
    address_ = "unix:path=" + folder_->file("bus");
    ChildProcess::Options options;
    options.setEnvironment = {{"AT_SPI_BUS_ADDRESS", address_}};
    // Its messages and the registry's go to a file, never to the test's own output.
    options.standardError = ChildProcess::Stream::file;
    options.stderrFile = folder_->file("log");
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
                                 "--nofork", "--print-address", "--address=" + address_},
        options);
    const std::optional<std::string> line = daemon_->readLine();
    if (!line || line->empty()) {
        throw std::runtime_error("the accessibility bus did not start");
    }
    addressVariable_ = std::make_unique<ScopedEnvironmentVariable>("AT_SPI_BUS_ADDRESS", address_);
}

PrivateAccessibilityBus::~PrivateAccessibilityBus() {
    addressVariable_.reset();
    daemon_.reset(); // the whole group: the registry it started goes too
}

} // namespace wendar::test
