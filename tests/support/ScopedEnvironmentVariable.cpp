/*
 * Copies the variable's old value at construction and restores it, or unsets it when there was
 * none, on destruction.
 */
#include "tests/support/ScopedEnvironmentVariable.h"

#include <cstdlib>

namespace wendar::test {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Copied before setenv runs, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

} // namespace wendar::test
