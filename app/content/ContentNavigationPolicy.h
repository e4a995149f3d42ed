#pragma once

#include <string>

namespace wendar {

// Where a navigation in a tab's web view may go. Pages of the tab are the
// session's forwards on this machine; nothing else loads in the tab.
enum class ContentNavigationDecision {
    allow,               // load in the tab
    openInNewTab,        // a modified click on a local link
    openInDefaultBrowser,// a click by the user on a link to another http(s) host
    cancel,              // anything else: no load, nothing opened
};

// "localhost" or a loopback IP address (127.0.0.0/8, ::1, bracketed or not).
bool isLocalContentHost(const std::string& host);

// uri: the request's address; userClick: a link the user clicked in the main
// frame; modified: Ctrl (or Super) held during that click.
ContentNavigationDecision decideContentNavigation(const std::string& uri, bool mainFrame, bool userClick,
                                                  bool modified);

// The MIME type's essence: lower-cased, without parameters.
std::string contentMIMEEssence(const std::string& mimeType);

} // namespace wendar
