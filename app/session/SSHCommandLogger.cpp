/*
 * Holds the process-wide list of SSH commands: shared gives the single instance, entriesSnapshot
 * returns a copy of the list, and clear empties it on entriesQueue_ and then notifies observers.
 */
#include "app/session/SSHCommandLogger.h"

#include "platform/defaults/NotificationCenter.h"
#include "platform/values/NeverDestroyed.h"

namespace wendar {

SSHCommandLogger& SSHCommandLogger::shared() {
    // Its queue may still be in use while the process exits.
    static NeverDestroyed<SSHCommandLogger> instance;
    return instance.get();
}

SSHCommandLogger::SSHCommandLogger() : entriesQueue_("sshcommandlogger.entries") {}

std::vector<SSHCommandEntry> SSHCommandLogger::entriesSnapshot() const { return entries_; }

void SSHCommandLogger::clear() {
    // The wait is synchronous, so the list is already empty when the notification is queued.
    entriesQueue_.sync([this] { entries_.clear(); });
    DispatchQueue::main().async(
        [] { NotificationCenter::defaultCenter().post(SSHCommandLogger::entriesUpdatedNotification); });
}

} // namespace wendar
