/*
 * Keeps the debug switch in a file-local flag that starts off. The change notification is posted
 * only when a set flips it.
 */
#include "kestroframe/KestroframeDebugSettings.h"

#include "platform/defaults/NotificationCenter.h"

namespace wendar {

namespace {
bool debugModeEnabled = false;
}

const std::string KestroframeDebugSettings::debugModeDidChangeNotification = "KestroframeDebugModeDidChangeNotification";

bool KestroframeDebugSettings::isDebugModeEnabled() { return debugModeEnabled; }

void KestroframeDebugSettings::setDebugModeEnabled(bool enabled) {
    // Setting the current value again returns here, so observers hear only real changes.
    if (enabled == debugModeEnabled) {
        return;
    }
    debugModeEnabled = enabled;
    NotificationCenter::defaultCenter().post(debugModeDidChangeNotification);
}

} // namespace wendar
