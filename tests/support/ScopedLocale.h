#pragma once

#include <locale>
#include <string>

namespace wendar::test {

// Puts the process in a locale as the application's start-up does (GTK sets
// the C locale from the environment, glibmm the C++ global locale to match),
// and puts both back on destruction. Both are the whole process's: change them
// only while no other thread of the test works with text.
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name);
    ~ScopedLocale();

    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

    // Whether the machine has the locale; nothing changed when it has not.
    bool active() const { return active_; }

private:
    std::string previousCLocale_;
    std::locale previousGlobal_;
    bool active_ = false;
};

// Where ASCII case mapping through the C library breaks: the capital of "i" is
// "İ" and the small "I" is "ı", and neither fits a byte. The C library has it
// only where tools/install-dependencies.sh generated it.
inline constexpr const char* turkishLocale = "tr_TR.UTF-8";
inline constexpr const char* turkishLocaleMissing =
    "the locale tr_TR.UTF-8 is not generated on this machine (tools/install-dependencies.sh does that)";

} // namespace wendar::test
