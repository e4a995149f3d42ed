/*
 * Switches the C and C++ locales together, and restores both only if the switch happened.
 */
#include "tests/support/ScopedLocale.h"

#include <clocale>
#include <stdexcept>

namespace wendar::test {

// previousGlobal_, default-constructed, holds a copy of the current global C++ locale.
ScopedLocale::ScopedLocale(const std::string& name) : previousCLocale_(std::setlocale(LC_ALL, nullptr)) {
    try {
        // Throws runtime_error for a name the machine lacks, so nothing changes.
        const std::locale wanted(name);
        if (std::setlocale(LC_ALL, name.c_str()) != nullptr) {
            std::locale::global(wanted);
            active_ = true;
        }
    } catch (const std::runtime_error&) {
        // Not on this machine.
    }
}

ScopedLocale::~ScopedLocale() {
    if (active_) {
        std::locale::global(previousGlobal_);
        std::setlocale(LC_ALL, previousCLocale_.c_str());
    }
}

} // namespace wendar::test
