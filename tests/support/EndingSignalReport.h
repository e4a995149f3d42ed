#pragma once

namespace wendar::test {

// A test program that a signal ends (a crash, an abort, a fatal GLib
// critical) ends without a word from gtest, and ctest shows only "Failed".
// From this call on, such a signal first writes to standard error the test
// that was running (or the last one to end) and the stack, then ends the
// program as it would have, or reaches the handler that was there before (a
// sanitizer's). Call once, from main, after gtest is initialised.
void reportEndingSignals();

} // namespace wendar::test
