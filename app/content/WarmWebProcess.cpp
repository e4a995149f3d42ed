#include "app/content/WarmWebProcess.h"

#include <webkit/webkit.h>

#include <map>

namespace wendar {

namespace {

std::map<std::string, std::weak_ptr<WarmWebProcess>>& warmProcesses() {
    static std::map<std::string, std::weak_ptr<WarmWebProcess>> processes;
    return processes;
}

} // namespace

std::shared_ptr<WarmWebProcess> WarmWebProcess::forServer(const std::string& serverID,
                                                          WebKitNetworkSession* networkSession) {
    auto& processes = warmProcesses();
    if (auto held = processes[serverID].lock()) {
        return held;
    }
    std::erase_if(processes, [](const auto& entry) { return entry.second.expired(); });
    auto started = std::make_shared<WarmWebProcess>(networkSession);
    processes[serverID] = started;
    return started;
}

WarmWebProcess::WarmWebProcess(WebKitNetworkSession* networkSession)
    : view_(WEBKIT_WEB_VIEW(g_object_ref_sink(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", networkSession, nullptr))),
            &g_object_unref) {
    // Loading anything at all is what makes WebKit launch the process.
    webkit_web_view_load_uri(view_.get(), "about:blank");
}

std::size_t WarmWebProcess::count() {
    std::size_t live = 0;
    for (const auto& [serverID, process] : warmProcesses()) {
        live += process.expired() ? 0 : 1;
    }
    return live;
}

} // namespace wendar
