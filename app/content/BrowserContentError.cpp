/*
 * Maps each content-view error case to a readable message for what() and to its case name for
 * text().
 */
#include "app/content/BrowserContentError.h"

namespace wendar {

const char* BrowserContentError::what() const noexcept {
    switch (case_) {
    case Case::unrecognizedKestroframeReturnCode:
        return "Unexpected loadPlugin return code";
    case Case::kestroframeContentDeclined:
        return "The page is framework content, which this application cannot show";
    }
    // Reached only when case_ holds a value outside the enum, since the switch returns for both
    // cases.
    return "";
}

std::string BrowserContentError::text() const {
    // Every case other than unrecognizedKestroframeReturnCode maps to the second name.
    return case_ == Case::unrecognizedKestroframeReturnCode ? "unrecognizedKestroframeReturnCode"
                                                            : "kestroframeContentDeclined";
}

} // namespace wendar
