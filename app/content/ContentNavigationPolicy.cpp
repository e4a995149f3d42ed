/*
 * Decides what a tab's web view may do with each requested navigation, and normalises MIME types.
 * decideContentNavigation parses the address with GLib and lower-cases the scheme. It then uses
 * isLocalContentHost to separate loopback hosts from all others, and returns exactly one
 * ContentNavigationDecision. contentMIMEEssence stands apart: it strips parameters and surrounding
 * ASCII space.
 */
#include "app/content/ContentNavigationPolicy.h"

#include "platform/values/AsciiText.h"
#include "platform/values/UnicodeText.h"

#include <glib.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

namespace wendar {

bool isLocalContentHost(const std::string& rawHost) {
    std::string host = asciiLowercased(rawHost);
    // Brackets are stripped so that "[::1]" reaches inet_pton as "::1" and parses as IPv6.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

ContentNavigationDecision decideContentNavigation(const std::string& uri, bool mainFrame, bool userClick,
                                                  bool modified) {
    std::unique_ptr<GUri, decltype(&g_uri_unref)> parsed(g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr),
                                                         g_uri_unref);
    // An address GLib cannot parse loads nothing.
    if (!parsed) {
        return ContentNavigationDecision::cancel;
    }
    const std::string scheme = asciiLowercased(g_uri_get_scheme(parsed.get()));
    // Pages may still build their own documents.
    if (scheme == "about" || scheme == "data" || scheme == "blob") {
        return mainFrame ? ContentNavigationDecision::cancel : ContentNavigationDecision::allow;
    }
    if (scheme != "http" && scheme != "https") {
        return ContentNavigationDecision::cancel;
    }
    const char* host = g_uri_get_host(parsed.get());
    // A URI without a host counts as non-local.
    if (host && isLocalContentHost(host)) {
        if (mainFrame && userClick && modified) {
            return ContentNavigationDecision::openInNewTab;
        }
        return ContentNavigationDecision::allow;
    }
    if (!mainFrame) {
        // Frames of a page load or fail inside it; they never open anything outside.
        return ContentNavigationDecision::allow;
    }
    return userClick ? ContentNavigationDecision::openInDefaultBrowser : ContentNavigationDecision::cancel;
}

std::string contentMIMEEssence(const std::string& mimeType) {
    // With no ';', find returns npos and substr keeps the whole string: " Text/HTML ;
    // charset=utf-8" becomes "text/html" after trimming.
    std::string essence = asciiLowercased(mimeType.substr(0, mimeType.find(';')));
    const auto notSpace = [](char c) { return !isAsciiSpace(c); };
    essence.erase(essence.begin(), std::find_if(essence.begin(), essence.end(), notSpace));
    essence.erase(std::find_if(essence.rbegin(), essence.rend(), notSpace).base(), essence.end());
    return essence;
}

} // namespace wendar
