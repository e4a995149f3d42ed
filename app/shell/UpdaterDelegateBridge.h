#pragma once

#include "app/shell/UpdateFeed.h"
#include "platform/update/Updater.h"

namespace wendar {

// The updater's delegate in the shell: the feed address comes from the
// shell's update feed, and a loaded feed advances its ping dates.
class UpdaterDelegateBridge : public Updater::Delegate {
public:
    explicit UpdaterDelegateBridge(UpdateFeed& feed) : feed_(feed) {}
    std::string feedURLStringForUpdater(Updater&) override { return feed_.feedURLString(); }
    void updaterDidFinishLoadingFeed(Updater&, const std::string&) override { feed_.feedLoaded(); }

private:
    UpdateFeed& feed_;
};

} // namespace wendar
