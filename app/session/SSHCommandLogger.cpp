#include "app/session/SSHCommandLogger.h"

#include "platform/defaults/NotificationCenter.h"

namespace wendar {

SSHCommandLogger& SSHCommandLogger::shared() {
    static SSHCommandLogger* instance = new SSHCommandLogger();
    return *instance;
}

SSHCommandLogger::SSHCommandLogger() : entriesQueue_("sshcommandlogger.entries") {}

std::vector<SSHCommandEntry> SSHCommandLogger::entriesSnapshot() const { return entries_; }

void SSHCommandLogger::clear() {
    entriesQueue_.sync([this] { entries_.clear(); });
    DispatchQueue::main().async(
        [] { NotificationCenter::defaultCenter().post(SSHCommandLogger::entriesUpdatedNotification); });
}

} // namespace wendar
