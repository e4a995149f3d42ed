#pragma once

#include <optional>
#include <string>

namespace wendar::test {

// Sets (or, with nullopt, unsets) an environment variable and puts the old
// state back on destruction. setenv is not thread-safe: change the environment
// only while no other thread of the test reads it.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironmentVariable();

    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

} // namespace wendar::test
