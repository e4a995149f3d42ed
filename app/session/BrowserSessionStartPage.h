#pragma once

#include "app/session/BrowserSession.h"

#include <map>
#include <string>
#include <vector>

namespace wendar {

// What a session needs of a start page: its data, which the session sets
// (writing redraws nothing), and the two rebuilds it then asks for.
//
// The start page view implements it. Main queue only.
class BrowserSessionStartPage {
public:
    virtual ~BrowserSessionStartPage() = default;

    std::vector<BrowserSession::ForwardedPortPair> forwardedPorts;
    std::vector<BrowserSession::PortForwardHistoryEntry> historyEntries;
    std::vector<BrowserSession::BackendSectionModel> backendSections;
    std::map<std::string, std::vector<BrowserSession::HostedWebApp>> hostedAppsByBackend;
    bool isLoading = true;
    BrowserSession::KestroAgentState kestroAgentState;

    // Rebuilds the Apps tiles from the hosted apps, forwarded ports and history.
    virtual void rebuildPortRows() = 0;
    // Rebuilds every section of the page from the data above.
    virtual void rebuildContent() = 0;
};

} // namespace wendar
