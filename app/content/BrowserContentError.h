#pragma once

#include "platform/errors/Error.h"

#include <string>

namespace wendar {

// The content view's own errors: the framework's load returned a result that
// the content view does not handle, or the framework declined a page whose
// server answered with the framework's own content type (showing it in the web
// view would hand it back to the framework again and again).
class BrowserContentError : public Error {
public:
    enum class Case { unrecognizedKestroframeReturnCode, kestroframeContentDeclined };
    explicit BrowserContentError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    bool operator==(const BrowserContentError& other) const { return case_ == other.case_; }
    const char* what() const noexcept override;
    std::string text() const override;

private:
    Case case_;
};

} // namespace wendar
