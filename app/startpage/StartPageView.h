#pragma once

#include "app/session/BrowserSession.h"

#include <map>
#include <string>
#include <vector>

namespace wendar {

// The start page of a tab: app and port tiles, the agent box and the backend
// sections. The session writes its data fields and then asks it to rebuild.
//
// Main queue only. The rebuilds are virtual so that a recording stand-in can take
// the page's place where no display is wanted.
class StartPageView {
public:
    virtual ~StartPageView();

    std::vector<BrowserSession::ForwardedPortPair> forwardedPorts;
    std::vector<BrowserSession::PortForwardHistoryEntry> historyEntries;
    std::vector<BrowserSession::BackendSectionModel> backendSections;
    std::map<std::string, std::vector<BrowserSession::HostedWebApp>> hostedAppsByBackend;
    bool isLoading = true;
    BrowserSession::KestroAgentState kestroAgentState;

    virtual void rebuildPortRows();
    virtual void rebuildContent();
};

} // namespace wendar
