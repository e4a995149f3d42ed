#include "app/window/BrowserWindowController.h"

namespace wendar {

// The window itself comes with the user interface; until then a controller has
// no window, so there is nothing to show an alert on.
BrowserWindowController::~BrowserWindowController() = default;

BrowserContentView* BrowserWindowController::contentView() { return nullptr; }

bool BrowserWindowController::hasWindow() const { return false; }

bool BrowserWindowController::isKeyWindow() const { return false; }

void BrowserWindowController::showInstallFailureAlert(const std::string&, const std::string&, const std::string&) {}

void BrowserWindowController::showStartFailureAlert(const std::string&, const std::string&, const std::string&) {}

void BrowserWindowController::showAgentUpdateRequiredAlert(uint32_t, uint32_t) {}

} // namespace wendar
