#pragma once

#include "platform/dispatch/Task.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendar {

class KestroframeView;

// The server-side origin whose cached content the framework may reuse.
struct KestroframeCacheContext {
    std::optional<std::string> serverID;
    std::string host;
    int32_t port = 0;
};

enum class KestroframeViewLoadResult {
    loaded,         // the view now shows the page
    notKestroframe, // the address serves nothing of the framework's kind
};

// An image handed to the delegate: the encoded bytes as the page served them.
struct KestroframeImage {
    std::vector<uint8_t> data;
};

struct KestroframeStartPageMetadata {
    std::optional<std::string> title;
    std::optional<KestroframeImage> icon;
};

// What a framework view tells its owner; called on the main queue.
class KestroframeViewDelegate {
public:
    virtual ~KestroframeViewDelegate() = default;
    virtual void kestroframeViewDidUpdatePageTitle(KestroframeView& view, const std::optional<std::string>& title) = 0;
    virtual void kestroframeViewDidUpdateFavicon(KestroframeView& view, const std::optional<KestroframeImage>& icon) = 0;
    virtual void kestroframeViewDidUpdateStartPageMetadata(KestroframeView& view,
                                                           const KestroframeStartPageMetadata& metadata) = 0;
    virtual void kestroframeViewDidRequestOpenWindow(KestroframeView& view, const std::string& urlString,
                                                     const std::optional<std::string>& displayString,
                                                     const std::optional<std::pair<double, double>>& preferredSize) = 0;
};

// Thrown by the hand-off of outside content, which this stand-in cannot host.
class KestroframeUnavailableError : public std::runtime_error {
public:
    KestroframeUnavailableError() : std::runtime_error("Framework content is not available") {}
};

// The framework's view. This stand-in hosts no framework content: every load
// answers notKestroframe, so the content view shows each page in its web view,
// and there is never a content process to stop. An outside client's hand-off
// gets the network proxy's port, and the view keeps both of the client's
// connections open until it shuts down.
//
// Main queue only.
class KestroframeView {
public:
    KestroframeViewDelegate* delegate = nullptr; // not owned

    Task<KestroframeViewLoadResult> loadKestroframeContent(std::string url, std::optional<KestroframeCacheContext> cacheContext,
                                                           bool bypassCache);
    void updateWindowActivationState(bool isKey);
    void updateWindowVisibility(bool isVisible);
    void cleanupPlugin();
    Task<void> shutdownKestroContent();

    // The hand-off of outside content: prepare yields the network proxy port for
    // the outside client; complete takes over both descriptors.
    Task<uint16_t> prepareExternalKestroContent(std::optional<std::string> localBundlePath);
    Task<void> completeExternalKestroContent(int infrastructureSocketFD, int pluginSocketFD);

    // The two connections of a completed hand-off; -1 before one.
    int externalInfrastructureSocket() const { return infrastructureSocketFD_; }
    int externalPluginSocket() const { return pluginSocketFD_; }

    KestroframeView() = default;
    ~KestroframeView();
    KestroframeView(const KestroframeView&) = delete;
    KestroframeView& operator=(const KestroframeView&) = delete;

private:
    void closeExternalConnections();

    int infrastructureSocketFD_ = -1;
    int pluginSocketFD_ = -1;
};

} // namespace wendar
