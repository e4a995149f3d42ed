#pragma once

#include "app/session/BrowserSession.h"
#include "platform/values/URL.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

class StartPageView;

// Every request of the start page that concerns the session or the tab. The
// content view implements it and carries each one out through its window
// controller and session; when those are gone, nothing happens. Main queue only.
class StartPageViewDelegate {
public:
    virtual ~StartPageViewDelegate() = default;

    virtual void startPageViewDidRequestAgentInstall(StartPageView& page) = 0;
    virtual void startPageViewDidRequestNewBackend(StartPageView& page) = 0;
    virtual void startPageViewDidRequestStartOrInstallBackend(StartPageView& page, const std::string& identifier) = 0;
    // Installs without starting afterwards.
    virtual void startPageViewDidRequestInstallBackend(StartPageView& page, const std::string& identifier) = 0;
    virtual void startPageViewDidRequestStartBackend(StartPageView& page, const std::string& identifier) = 0;
    virtual void startPageViewDidRequestStopBackend(StartPageView& page, const std::string& identifier) = 0;
    virtual void startPageViewDidRequestRefreshBackendStatus(StartPageView& page, const std::string& identifier) = 0;
    virtual void startPageViewDidRequestUpdateBackend(StartPageView& page, const std::string& identifier) = 0;
    virtual void startPageViewDidRequestRemoveBackend(StartPageView& page, const std::string& identifier) = 0;
    // None: the logs page keeps or chooses its own selection.
    virtual void startPageViewDidRequestBackendLogsFor(StartPageView& page,
                                                       const std::optional<std::string>& identifier) = 0;
    // None: the local repository.
    virtual void startPageViewDidRequestRefreshRepository(StartPageView& page, const std::optional<URL>& repository) = 0;
    virtual void startPageViewDidRequestOpenForwardedPort(StartPageView& page, std::int32_t localPort) = 0;
    virtual void startPageViewDidRequestOpenServerPort(StartPageView& page, std::int32_t serverPort) = 0;
    virtual void startPageViewDidRequestForgetPortForward(StartPageView& page, std::int32_t localPort) = 0;
    virtual void startPageViewDidRequestRemoveHistoryEntry(StartPageView& page,
                                                           const BrowserSession::RemoteEndpoint& endpoint) = 0;
    // None: the user cleared the name.
    virtual void startPageViewDidRenamePortEntry(StartPageView& page, const BrowserSession::RemoteEndpoint& endpoint,
                                                 const std::optional<std::string>& title) = 0;
};

} // namespace wendar
