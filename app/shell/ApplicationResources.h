#pragma once

#include <filesystem>

namespace wendar {

// The folder of the application's data files (the agent's source, the backend
// templates): <folder of the running executable>/../share/wendar/resources, as
// installed and as the build tree lays it out.
std::filesystem::path applicationResourcesFolder();

} // namespace wendar
