#pragma once

#include "platform/values/URL.h"

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

namespace wendar {

// The content area of a browser tab as the window sees it: it loads local
// forwarded URLs, keeps its own history and reports what it shows. The content
// view of the tab implements it.
// Main thread only.
class BrowserTabContent {
public:
    virtual ~BrowserTabContent() = default;

    virtual Gtk::Widget& widget() = 0;
    virtual void load(const URL& localURL) = 0;
    virtual void reload() = 0;
    virtual void goBack() = 0;
    virtual void goForward() = 0;
    virtual bool canGoBack() const = 0;
    virtual bool canGoForward() const = 0;
    // The local URL shown now; none before the first load.
    virtual std::optional<URL> currentURL() const = 0;
    virtual std::optional<std::string> title() const = 0;
    // The page's icon, when it has one.
    virtual Glib::RefPtr<Gdk::Texture> currentFavicon() const { return {}; }
    // Switches the tab to the backend logs page with that backend selected.
    virtual void showBackendLogsPage(const std::string& backendIdentifier) = 0;

    // Called when the shown URL changes (also by Back and Forward).
    std::function<void(const URL&)> onURLChanged;
    // Load progress 0...1, none when the load has finished.
    std::function<void(std::optional<double>)> onProgress;
    std::function<void(const std::optional<std::string>&)> onTitleChanged;
    // Back or Forward availability changed.
    std::function<void()> onHistoryChanged;
};

} // namespace wendar
