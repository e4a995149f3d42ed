/*
 * Turns a captured exception into the text a user reads: the what() of a std::exception, or the
 * given fallback for any other thrown value.
 */
#include "app/session/ErrorText.h"

namespace wendar {

std::string localizedDescription(std::exception_ptr error, const char* unknownText) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknownText;
    }
}

} // namespace wendar
