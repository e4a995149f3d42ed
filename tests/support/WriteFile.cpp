/*
 * Writes whole files for tests, throwing std::runtime_error "cannot write <path>" when the stream
 * or chmod fails; the byte-vector overload views its bytes as chars and forwards.
 */
#include "tests/support/WriteFile.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace wendar::test {

void writeFile(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(content.data(), std::streamsize(content.size()));
        if (!file.flush()) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    // The stream's scope has already closed it, so the mode applies to the finished file.
    if (mode && ::chmod(path.c_str(), *mode) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& content,
               std::optional<mode_t> mode) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), mode);
}

} // namespace wendar::test
