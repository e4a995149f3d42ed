#pragma once

#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitNetworkSession WebKitNetworkSession;

namespace wendar {

// A web process kept started for one saved server, so that the first page of a
// tab does not wait for WebKit to launch one: a web view that is never shown and
// has loaded a blank document. The tabs' web views of that server are made as its
// related views and so share its process (and its network session).
//
// Main thread only. The content views of a server each hold it; the process ends
// when the last of them lets go. At most one exists per server.
class WarmWebProcess {
public:
    // The server's warm process, started now when none is held.
    static std::shared_ptr<WarmWebProcess> forServer(const std::string& serverID,
                                                     WebKitNetworkSession* networkSession);

    explicit WarmWebProcess(WebKitNetworkSession* networkSession);
    WarmWebProcess(const WarmWebProcess&) = delete;
    WarmWebProcess& operator=(const WarmWebProcess&) = delete;

    // The view to pass as "related-view" to a new web view of the server.
    WebKitWebView* relatedView() const { return view_.get(); }

    // How many servers have a warm process now (for tests).
    static std::size_t count();

private:
    std::unique_ptr<WebKitWebView, void (*)(void*)> view_;
};

} // namespace wendar
