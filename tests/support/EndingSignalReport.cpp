#include "tests/support/EndingSignalReport.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

namespace wendar::test {

namespace {

// What the signal handler says: written by the test listener before each test,
// read only by the handler, which may call nothing that allocates or locks.
char runningTest[1024] = "no test";
struct sigaction previousActions[NSIG];

void setRunningTest(const std::string& name) {
    const size_t length = std::min(name.size(), sizeof runningTest - 1);
    name.copy(runningTest, length);
    runningTest[length] = '\0';
}

class RunningTestListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override {
        setRunningTest(std::string(test.test_suite_name()) + "." + test.name());
    }
    void OnTestEnd(const testing::TestInfo& test) override {
        setRunningTest(std::string("after ") + test.test_suite_name() + "." + test.name());
    }
};

void writeText(const char* text) {
    for (size_t left = std::strlen(text); left > 0;) {
        const ssize_t written = ::write(STDERR_FILENO, text, left);
        if (written <= 0) {
            return;
        }
        text += written;
        left -= size_t(written);
    }
}

void reportEndingSignal(int signalNumber, siginfo_t* info, void*) {
    const char number[] = {char('0' + signalNumber / 10), char('0' + signalNumber % 10), '\0'};
    const char* name = sigabbrev_np(signalNumber);
    writeText("\n");
    writeText(runningTest);
    writeText(": the program ends on signal ");
    writeText(signalNumber < 10 ? number + 1 : number);
    writeText(" (SIG");
    writeText(name ? name : "?");
    writeText(") here:\n");
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    writeText("(addr2line -Cfip -e <file> <+offset> names a frame of a file built with debug information)\n");
    // The signal ends the program as it would have (or reaches the handler
    // that was there before, a sanitizer's): a fault comes again as the
    // handler returns, any other signal is sent again.
    ::sigaction(signalNumber, &previousActions[signalNumber], nullptr);
    const bool fault = signalNumber == SIGSEGV || signalNumber == SIGBUS || signalNumber == SIGFPE ||
                       signalNumber == SIGILL;
    if (!fault || info->si_code <= 0) {
        ::raise(signalNumber);
    }
}

} // namespace

void reportEndingSignals() {
    testing::UnitTest::GetInstance()->listeners().Append(new RunningTestListener);
    // backtrace loads the unwinder the first time: not in the handler.
    void* frame;
    ::backtrace(&frame, 1);
    struct sigaction action {};
    action.sa_sigaction = reportEndingSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
        ::sigaction(signalNumber, &action, &previousActions[signalNumber]);
    }
}

} // namespace wendar::test
