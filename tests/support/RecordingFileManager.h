#pragma once

// A stand-in for the desktop's file manager in shell tests (header only: it
// needs the shell layer, which the fixtures library does not link).

#include "app/shell/FileManagerActions.h"

#include <filesystem>
#include <vector>

namespace wendar::test {

// Records what would be revealed or opened, and says it was shown.
class RecordingFileManager : public FileManagerActions {
public:
    void revealItem(const std::filesystem::path& item, Done done) override {
        revealed.push_back(item);
        if (done) {
            done(true);
        }
    }
    void openFolder(const std::filesystem::path& folder, Done done) override {
        opened.push_back(folder);
        if (done) {
            done(true);
        }
    }
    std::vector<std::filesystem::path> revealed;
    std::vector<std::filesystem::path> opened;
};

} // namespace wendar::test
