#include "tests/support/WaitFor.h"

#include <glib.h>

namespace wendar::test {

namespace {

// Iterates the default context until done() or the deadline; a 10 ms tick keeps
// the deadline even when nothing else wakes the loop.
bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    GMainContext* context = g_main_context_default();
    const gint64 deadline = g_get_monotonic_time() + gint64(limit.count()) * 1000;
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    bool satisfied = done();
    while (!satisfied && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(context, TRUE);
        satisfied = done();
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return satisfied;
}

} // namespace

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return iterateUntil(condition, limit);
}

void idleFor(std::chrono::milliseconds period) {
    iterateUntil([] { return false; }, period);
}

void runPendingEvents() {
    GMainContext* context = g_main_context_default();
    // Bounded: a source that is always ready must not hold the test forever.
    for (int round = 0; round < 1000 && g_main_context_pending(context); ++round) {
        g_main_context_iteration(context, FALSE);
    }
}

} // namespace wendar::test
