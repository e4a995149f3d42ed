#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace wendar {

// What the shell's windows ask of the file manager. Tests replace the shared
// instance (setShared) to record instead of starting a file manager.
// Main thread only.
class FileManagerActions {
public:
    // Hears whether a file manager (or the default handler for folders) took the request.
    using Done = std::function<void(bool shown)>;

    virtual ~FileManagerActions() = default;

    // Shows the item selected in its folder: org.freedesktop.FileManager1.ShowItems
    // on the session bus; when no file manager answers, opens the parent folder.
    virtual void revealItem(const std::filesystem::path& item, Done done);
    // Opens the folder with the default handler for folders.
    virtual void openFolder(const std::filesystem::path& folder, Done done);

    static FileManagerActions& shared();
    // Replaces the shared instance; null restores the real one.
    static void setShared(std::shared_ptr<FileManagerActions> actions);
};

} // namespace wendar
