#pragma once

#include <memory>
#include <string>

namespace wendar::test {

class ChildProcess;
class ScopedEnvironmentVariable;
class TemporaryDirectory;

// An accessibility (AT-SPI) bus of this test's own: a dbus-daemon with the
// accessibility configuration of at-spi2-core, which starts the registry on
// demand. While it lives, AT_SPI_BUS_ADDRESS points at it, so the toolkit of
// this process publishes its widgets there and AccessibilityTree reads them
// there. The bus that the session bus would start is shared by every program
// of the machine's user, and goes away under a test when another program ends
// it; this one does not. Create it before the first window is shown, and keep
// it to the end of the program (a static): the toolkit stays connected to it.
class PrivateAccessibilityBus {
public:
    PrivateAccessibilityBus();
    ~PrivateAccessibilityBus();

    PrivateAccessibilityBus(const PrivateAccessibilityBus&) = delete;
    PrivateAccessibilityBus& operator=(const PrivateAccessibilityBus&) = delete;

    const std::string& address() const { return address_; }

private:
    std::unique_ptr<TemporaryDirectory> folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
    std::unique_ptr<ScopedEnvironmentVariable> addressVariable_;
};

} // namespace wendar::test
