#pragma once

#include "platform/ui/ObjectPtr.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitNetworkSession WebKitNetworkSession;

namespace wendar {

// A web process kept started for one saved server, so that the first page of a
// tab does not wait for WebKit to launch one: a web view that is never shown and
// has loaded a blank document. The tabs' web views of that server are made as its
// related views and so share its process (and its network session).
//
// Main thread only. The server's website data (ServerWebsiteData) hands it out;
// the content views of the server each hold it, and the process ends when the
// last of them lets go.
class WarmWebProcess {
public:
    explicit WarmWebProcess(WebKitNetworkSession* networkSession);
    WarmWebProcess(const WarmWebProcess&) = delete;
    WarmWebProcess& operator=(const WarmWebProcess&) = delete;

    // The view to pass as "related-view" to a new web view of the server.
    WebKitWebView* relatedView() const { return view_.get(); }

private:
    ui::ObjectPtr<WebKitWebView> view_;
};

} // namespace wendar
