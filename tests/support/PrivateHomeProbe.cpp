// For FixturesTest: a test program whose home folder holds the folders it runs
// from, as a clone and its build in root's home (mode 0700) do. It puts the
// stand-in home given first over the real one, makes a PrivateHomeFolder as a
// test program does, and prints what it finds there, one line each:
//   <path>: <the file's contents>   or   <path>: missing   (for each path given)
//   temporary folder: usable        or   temporary folder: <why not>
//   kept: <folder>                   (for each folder kept reachable)
// and last writes ~/probe-wrote, which must land in the private home.
//
// Usage: private-home-probe <stand-in home> <path>...
#include "tests/support/FileContents.h"
#include "tests/support/PrivateHomeFolder.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/UncoveredHome.h"
#include "tests/support/WriteFile.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

using namespace wendar::test;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <stand-in home> <path>...\n", argv[0]);
        return 2;
    }
    const passwd* self = ::getpwuid(::geteuid());
    if (!self) {
        std::fprintf(stderr, "the running user has no home folder\n");
        return 1;
    }
    if (const std::string why = putOverTheHome(self->pw_dir, argv[1]); !why.empty()) {
        std::cerr << why << "\n";
        return 1;
    }
    try {
        PrivateHomeFolder home;
        for (int i = 2; i < argc; ++i) {
            std::ifstream file(argv[i]);
            std::cout << argv[i] << ": " << (file ? fileContents(argv[i]) : std::string("missing")) << "\n";
        }
        try {
            TemporaryDirectory folder("wendar-probe-");
            writeFile(folder.file("file"), "made");
            std::cout << "temporary folder: usable\n";
        } catch (const std::exception& error) {
            std::cout << "temporary folder: " << error.what() << "\n";
        }
        for (const std::string& kept : home.keptFolders()) {
            std::cout << "kept: " << kept << "\n";
        }
        writeFile(home.path() + "/probe-wrote", "written by the probe");
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
