/*
 * Creates each missing ancestor of the destination outermost first, copies the tree, then rewrites
 * the modes of the destination and of every entry beneath it.
 */
#include "tests/support/CopyForAnotherUser.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace wendar::test {

namespace fs = std::filesystem;

namespace {

void giveModes(const fs::path& path) {
    // fs::status follows links, so a link is judged by its target.
    const bool runnable =
        fs::is_directory(path) || (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
    fs::permissions(path, runnable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace);
}

} // namespace

void copyForAnotherUser(const std::string& from, const std::string& to) {
    try {
        std::vector<fs::path> missing;
        // Climbs from the destination's parent until it reaches an existing folder, collecting
        // each one that is missing.
        for (fs::path parent = fs::path(to).parent_path(); !parent.empty() && !fs::exists(parent);
             parent = parent.parent_path()) {
            missing.push_back(parent);
        }
        for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
            fs::create_directory(*folder);
            giveModes(*folder);
        }
        fs::copy(from, to, fs::copy_options::recursive);
        giveModes(to);
        if (fs::is_directory(to)) {
            for (const auto& entry : fs::recursive_directory_iterator(to)) {
                giveModes(entry.path());
            }
        }
    } catch (const fs::filesystem_error& error) {
        // Only filesystem errors are rewrapped with both paths; any other exception passes through
        // as it is.
        throw std::runtime_error("cannot copy " + from + " to " + to + " for another user: " + error.what());
    }
}

} // namespace wendar::test
