#pragma once

#include <string>

namespace wendar {

class BackendLogsView;

// Told when the user picks another backend on the logs page; the content view
// implements it and subscribes to that backend's log. Main queue only.
class BackendLogsViewDelegate {
public:
    virtual ~BackendLogsViewDelegate() = default;

    virtual void backendLogsViewDidSelectBackend(BackendLogsView& view, const std::string& identifier) = 0;
};

} // namespace wendar
