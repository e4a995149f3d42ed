#pragma once

#include <filesystem>

namespace wendar {

// Shows the item in the desktop's file manager through FileManagerActions::shared();
// when nothing could show it, an alert says so, as the user would otherwise see
// nothing happen. Main thread only.
void revealInFileManager(const std::filesystem::path& item);

} // namespace wendar
