#pragma once

// A private home folder for a whole test program (header only: it needs
// GoogleTest, which the fixtures library does not link).

#include "tests/support/PrivateHomeFolder.h"

#include <gtest/gtest.h>

#include <memory>

namespace wendar::test {

// Made before any test starts a thread or a bus, so the services a bus starts
// see it too; removed after the last test. Null outside the program's tests.
inline PrivateHomeFolder*& programPrivateHome() {
    static PrivateHomeFolder* home = nullptr;
    return home;
}

class ProgramPrivateHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<PrivateHomeFolder>();
        programPrivateHome() = home_.get();
    }
    void TearDown() override {
        programPrivateHome() = nullptr;
        home_.reset();
    }

private:
    std::unique_ptr<PrivateHomeFolder> home_;
};

// Registers the environment; call once, from a namespace-scope initialiser.
inline const ::testing::Environment* useProgramPrivateHome() {
    return ::testing::AddGlobalTestEnvironment(new ProgramPrivateHomeEnvironment);
}

} // namespace wendar::test
