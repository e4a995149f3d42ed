#include "app/content/WarmWebProcess.h"

#include <webkit/webkit.h>

namespace wendar {

WarmWebProcess::WarmWebProcess(WebKitNetworkSession* networkSession)
    : view_(ui::ObjectPtr<WebKitWebView>::adopt(
          WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", networkSession, nullptr)))) {
    // Loading anything at all is what makes WebKit launch the process.
    webkit_web_view_load_uri(view_.get(), "about:blank");
}

} // namespace wendar
