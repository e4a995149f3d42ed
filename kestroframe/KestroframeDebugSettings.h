#pragma once

#include <string>

namespace wendar {

// The framework's debug switch. Setting a different value posts
// debugModeDidChangeNotification on the default notification centre (no object).
//
// Main queue only.
class KestroframeDebugSettings {
public:
    static const std::string debugModeDidChangeNotification;

    static bool isDebugModeEnabled();
    static void setDebugModeEnabled(bool enabled);
};

} // namespace wendar
