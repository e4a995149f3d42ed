// The page's actions, which its tiles' menus name: each carries the endpoint or
// backend identifier of its tile and does nothing once that has left the page.

#include "app/startpage/StartPageView.h"

#include "app/servers/DesktopHandOff.h"

#include <gdkmm/clipboard.h>
#include <giomm/simpleaction.h>

#include <functional>
#include <utility>

namespace wendar {

// Port actions take a "(si)" parameter, the tile's remote host and port, and backend actions an
// "s" identifier; a menu left open across a rebuild therefore acts on the same endpoint or
// backend, or on nothing once it has gone. The group is inserted under the prefix "startpage".
void StartPageView::installActions() {
    actions_ = Gio::SimpleActionGroup::create();
    const Glib::VariantType endpointType("(si)");
    const Glib::VariantType identifierType("s");
    // run only sees a row that rowFor still finds in portRows_ when the action fires; an endpoint
    // that has left the page turns the activation into a no-op.
    auto addPortAction = [this, &endpointType](const char* name, std::function<void(const StartPagePortRow&)> run) {
        auto action = Gio::SimpleAction::create(name, endpointType);
        action->signal_activate().connect([this, run](const Glib::VariantBase& parameter) {
            if (const StartPagePortRow* found = rowFor(parameter)) {
                // A copy: the delegate's call may push, which replaces every row.
                const StartPagePortRow row = *found;
                run(row);
            }
        });
        actions_->add_action(action);
    };
    addPortAction("open-port", [this](const StartPagePortRow& row) {
        // handlePortTileClick takes a position, so the row's place in portRows_ is looked up again
        // from its endpoint, where rowFor found it just before with nothing pushed in between.
        const auto index = StartPageModel::rowIndex(portRows_, StartPageModel::rowEndpoint(row));
        handlePortTileClick(*index);
    });
    addPortAction("copy-link", [this](const StartPagePortRow& row) {
        get_clipboard()->set_text(StartPageModel::localURLText(row));
    });
    addPortAction("launch-in-browser", [this](const StartPagePortRow& row) {
        const auto* hosted = std::get_if<StartPageHostedAppRow>(&row);
        // A hosted app without a local port goes to the delegate by its server port; every other
        // row opens its local URL text in the default browser, parented to the page's window.
        if (hosted && !hosted->localPort) {
            if (delegate) {
                delegate->startPageViewDidRequestOpenServerPort(*this, hosted->app.port);
            }
            return;
        }
        const std::string url = StartPageModel::localURLText(row);
        openInDefaultBrowser(url, window());
    });
    addPortAction("forget-port", [this](const StartPagePortRow& row) {
        if (!delegate) {
            return;
        }
        // A hosted app stops its backend, an active port with a history entry loses that entry by
        // remote endpoint, and one without history drops its forward by local port.
        if (const auto* hosted = std::get_if<StartPageHostedAppRow>(&row)) {
            delegate->startPageViewDidRequestStopBackend(*this, hosted->app.backendIdentifier);
        } else if (const auto& active = std::get<StartPageActivePortRow>(row); active.history) {
            delegate->startPageViewDidRequestRemoveHistoryEntry(*this, active.history->endpoint);
        } else {
            delegate->startPageViewDidRequestForgetPortForward(*this, active.local);
        }
    });
    addPortAction("rename-port", [this](const StartPagePortRow& row) {
        // Only an active port with a history entry can be renamed; other rows ignore the action.
        if (const auto* active = std::get_if<StartPageActivePortRow>(&row); active && active->history) {
            presentRenameAlert(*active->history);
        }
    });
    addPortAction("stop-hosted-backend", [this](const StartPagePortRow& row) {
        if (const auto* hosted = std::get_if<StartPageHostedAppRow>(&row); hosted && delegate) {
            delegate->startPageViewDidRequestStopBackend(*this, hosted->app.backendIdentifier);
        }
    });

    using Operation = void (StartPageViewDelegate::*)(StartPageView&, const std::string&);
    // The same guard by identifier: the backend must still be listed in backendSections when the
    // action fires, and without a delegate run is skipped.
    auto addBackendAction = [this, &identifierType](const char* name, std::function<void(const std::string&)> run) {
        auto action = Gio::SimpleAction::create(name, identifierType);
        action->signal_activate().connect([this, run](const Glib::VariantBase& parameter) {
            const std::string identifier = g_variant_get_string(const_cast<GVariant*>(parameter.gobj()), nullptr);
            // A backend that left the page since its menu opened is not acted on.
            for (const auto& section : backendSections) {
                for (const auto& status : section.backends) {
                    if (status.identifier == identifier) {
                        if (delegate) {
                            run(identifier);
                        }
                        return;
                    }
                }
            }
        });
        actions_->add_action(action);
    };
    for (const auto& [name, memberOperation] : std::initializer_list<std::pair<const char*, Operation>>{
             {"install-backend", &StartPageViewDelegate::startPageViewDidRequestInstallBackend},
             {"start-backend", &StartPageViewDelegate::startPageViewDidRequestStartBackend},
             {"stop-backend", &StartPageViewDelegate::startPageViewDidRequestStopBackend},
             {"refresh-backend-status", &StartPageViewDelegate::startPageViewDidRequestRefreshBackendStatus},
             {"update-backend", &StartPageViewDelegate::startPageViewDidRequestUpdateBackend},
             {"remove-backend", &StartPageViewDelegate::startPageViewDidRequestRemoveBackend}}) {
        // A structured binding cannot be captured by a lambda before C++20, so the member pointer
        // is copied into a plain variable first.
        Operation operation = memberOperation;
        addBackendAction(name, [this, operation](const std::string& identifier) { (delegate->*operation)(*this, identifier); });
    }
    addBackendAction("view-backend-logs", [this](const std::string& identifier) {
        // Always passes a value, never None, so the logs page does not keep its own selection.
        delegate->startPageViewDidRequestBackendLogsFor(*this, identifier);
    });
    // Disabled actions, one per parameter type, let a menu item of either kind of tile show greyed
    // out.
    for (const auto& [name, type] : {std::pair{"unavailable", identifierType}, {"unavailable-port", endpointType}}) {
        auto unavailable = Gio::SimpleAction::create(name, type);
        unavailable->set_enabled(false);
        actions_->add_action(unavailable);
    }
    actions_->add_action("new-backend", [this] {
        if (delegate) {
            delegate->startPageViewDidRequestNewBackend(*this);
        }
    });
    insert_action_group("startpage", actions_);
}

// "&s" borrows the host from the variant rather than copying it. The returned pointer points into
// portRows_ and lasts only until a rebuild replaces that vector, which is why callers copy the row
// before the delegate runs.
const StartPagePortRow* StartPageView::rowFor(const Glib::VariantBase& parameter) const {
    const gchar* host = nullptr;
    gint32 port = 0;
    g_variant_get(const_cast<GVariant*>(parameter.gobj()), "(&si)", &host, &port);
    const auto index = StartPageModel::rowIndex(portRows_, BrowserSession::RemoteEndpoint{host, port});
    return index ? &portRows_[*index] : nullptr;
}

} // namespace wendar
