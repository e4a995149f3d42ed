/*
 * Asks the shared file-manager actions to reveal an item and presents an alert naming its path
 * when the callback reports failure.
 */
#include "app/shell/RevealInFileManager.h"

#include "app/servers/DesktopHandOff.h"
#include "app/shell/FileManagerActions.h"

namespace wendar {

void revealInFileManager(const std::filesystem::path& item) {
    FileManagerActions::shared().revealItem(item, [item](bool shown) {
        if (shown) {
            return;
        }
        presentHandOffFailure(nullptr, "Unable to Show in File Manager",
                              "No file manager could show " + item.string() + ".");
    });
}

} // namespace wendar
