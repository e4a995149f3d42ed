#pragma once

#include <string>

namespace wendar::test {

// A fresh folder (mode 0700) under $TMPDIR or /tmp, removed with everything in
// it when the object goes away. Symbolic links inside are removed, never
// followed.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    // prefix names the folder ("<prefix>XXXXXX") so a leftover is easy to trace.
    explicit TemporaryDirectory(const std::string& prefix);
    ~TemporaryDirectory();

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Removes a file tree without following links; a missing path is fine.
    static void removeTree(const std::string& path);

private:
    std::string path_;
};

} // namespace wendar::test
