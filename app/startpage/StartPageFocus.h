#pragma once

#include "app/session/BrowserSession.h"

#include <optional>
#include <string>
#include <vector>

namespace wendar {

// Where the keyboard focus goes on the start page, which makes every control
// anew on each push. A control is known by a key that names what it shows or
// does, the same across rebuilds: the tile of an endpoint or a backend, the
// refresh button of a repository, the agent box and its buttons, the logs link.
// Plain functions.
namespace StartPageFocus {

std::string portTileKey(const BrowserSession::RemoteEndpoint& endpoint);
// identifier: the backend's; none for the "New backend" tile.
std::string backendTileKey(const std::optional<std::string>& identifier);
// repository: the name of the section's refresh button (its repository).
std::string refreshButtonKey(const std::string& repository);
inline const std::string agentBoxKey = "agent box";
inline const std::string agentMainButtonKey = "agent button";
inline const std::string agentErrorButtonKey = "agent error button";
inline const std::string logsLinkKey = "logs link";

// The control that takes the focus after a rebuild, given the focused control's
// key, the keys of the page's controls before it (in the page's order) and the
// keys of those that can take the focus after it. The same control when it is
// still there; for the agent box's controls the box's main button, else the box
// itself (while it only tells that the agent is being built), else the first
// backend tile (the agent now manages them); else the nearest control that
// followed it, else the nearest one before it. None when the page has none.
std::optional<std::string> successor(const std::string& focused, const std::vector<std::string>& before,
                                     const std::vector<std::string>& focusableAfter);

} // namespace StartPageFocus

} // namespace wendar
