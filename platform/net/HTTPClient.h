#pragma once

#include "platform/dispatch/Task.h"
#include "platform/values/URL.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendar {

// Why a download gave no body: the transfer failed, the server answered with
// a status outside 2xx (an error page is never taken for the content), or the
// body was larger than the caller allows.
class HTTPError : public std::runtime_error {
public:
    enum class Case { transport, status, tooLarge };
    HTTPError(Case errorCase, const std::string& description, int statusCode = 0)
        : std::runtime_error(description), case_(errorCase), statusCode_(statusCode) {}
    Case errorCase() const { return case_; }
    int statusCode() const { return statusCode_; }

private:
    Case case_;
    int statusCode_;
};

// Plain GET downloads over libsoup, without any cache (every fetch goes to the
// server). The transfer runs on a queue of its own; the caller resumes on the
// main queue.
class HTTPClient {
public:
    // The whole body of a 2xx answer; throws HTTPError.
    static Task<std::vector<uint8_t>> fetch(URL url, std::size_t maximumBodyBytes);
};

} // namespace wendar
