/*
 * Pings each service in turn, processes first, without waiting for replies.
 */
#include "app/session/SessionServices.h"

namespace wendar {

void SessionServices::ping() const {
    processes.sendPing();
    launcher.sendPing();
}

} // namespace wendar
