#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace wendar::test {

// Runs call, which must throw an Error, and returns what it threw. When it
// returns normally the test fails with `whenNothingThrown`, and `placeholder`
// comes back so that the caller's checks on the error still run.
template <typename Error, typename Call>
Error thrownError(Call&& call, Error placeholder, const std::string& whenNothingThrown) {
    try {
        std::forward<Call>(call)();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << whenNothingThrown;
    return placeholder;
}

} // namespace wendar::test
