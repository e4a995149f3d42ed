// The Exec= lines of the files the build and the installation write for other
// programs to start ours from (cmake/WendarExecLine.cmake), read by those
// programs themselves: the session bus starts a service, and GLib's reader of
// desktop entries (the desktop's launcher) starts the application, from
// folders whose names a shell would split or expand. The files are written by
// the installation's own code, run here by cmake as `cmake --install` runs it.
// The build's own commands run in such a folder too, and the application's
// part of the build makes every program those files name.

#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WriteFile.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace wendar::test;

namespace {

// Folder names as people make them, and with what a shell would take for its own.
const std::vector<std::string> folderNames = {
    "with space", "quote\"d", "dollar$HOME", "back\\slash", "tick`id`", "it's; #1 & more", "100%u",
};

// Runs the given lines of the installation's code with cmake, the module included.
void runInstallationCode(const TemporaryDirectory& folder, const std::string& lines,
                         const std::vector<std::pair<std::string, std::string>>& environment) {
    const std::string script = folder.file("write.cmake");
    writeFile(script, "include([==[" WENDAR_EXEC_LINE_MODULE "]==])\n" + lines);
    ChildProcess::Options options;
    options.setEnvironment = environment;
    options.stderrToStdout = true;
    const auto result = ChildProcess::run({WENDAR_CMAKE_COMMAND, "-P", script}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput;
}

// A program at folder/name that writes its own path to $WENDAR_MARKER, then
// runs what follows.
std::string markingProgram(const std::string& folder, const std::string& then) {
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/program";
    writeFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"$WENDAR_MARKER\"\n" + then, 0755);
    return program;
}

std::string execValue(const std::string& file) {
    g_autoptr(GKeyFile) keys = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
        return "(unreadable: " + std::string(error->message) + ")";
    }
    for (const char* group : {"D-BUS Service", "Desktop Entry"}) {
        if (g_autofree char* exec = g_key_file_get_string(keys, group, "Exec", nullptr)) {
            return exec;
        }
    }
    return "(no Exec=)";
}

// The words of an Exec= line (as read from its file), split as both readers split them.
std::vector<std::string> execWords(const std::string& value) {
    int count = 0;
    char** words = nullptr;
    if (!g_shell_parse_argv(value.c_str(), &count, &words, nullptr)) {
        return {"(does not split: " + value + ")"};
    }
    std::vector<std::string> result(words, words + count);
    g_strfreev(words);
    return result;
}

// The executables the build tree's own files name, as their readers find
// them: the activation files that the tests' buses start the services from
// and run-app.sh copies for the desktop, then the desktop entry.
std::vector<std::string> executablesNamedIn(const std::string& build) {
    std::vector<std::string> named;
    std::vector<std::filesystem::path> files;
    for (const auto& file : std::filesystem::directory_iterator(build + "/dbus-services")) {
        files.push_back(file.path());
    }
    std::sort(files.begin(), files.end());
    files.push_back(build + "/share/applications/dev.zorvane.Wendar.desktop");
    for (const auto& file : files) {
        const auto words = execWords(execValue(file));
        EXPECT_EQ(words.size(), 1u) << file << ": " << execValue(file);
        named.push_back(words.empty() ? "" : words[0]);
    }
    return named;
}

// Starts the configuration of a build in folder build from what the test
// build's own configuration found out: its cache, less the entries that name
// its folders or choose the generator and the tests, and what CMake wrote of
// the compilers. A first configuration would ask the compilers and pkg-config
// all that again, which does not depend on the folder's name and took most of
// the case's time on a busy machine; what names the folder is found anew.
void startFromTheTestBuildsConfiguration(const std::string& build) {
    const std::string testBuild = std::getenv("WENDAR_BUILD_DIR");
    const std::string testSource = std::getenv("WENDAR_SOURCE_DIR");
    std::istringstream cache(fileContents(testBuild + "/CMakeCache.txt"));
    std::string kept;
    std::string help;
    for (std::string line; std::getline(cache, line);) {
        if (line.starts_with("//")) {
            help += line + "\n";
            continue;
        }
        const bool entry = !line.empty() && !line.starts_with("#");
        const bool dropped =
            entry && (line.find(testBuild) != std::string::npos ||
                      line.find(testSource) != std::string::npos || line.starts_with("WENDAR_BUILD_TESTS:") ||
                      line.starts_with("CMAKE_GENERATOR") || line.starts_with("CMAKE_MAKE_PROGRAM:"));
        if (!dropped) {
            kept += help + line + "\n";
        }
        help.clear();
    }
    std::filesystem::create_directories(build + "/CMakeFiles");
    writeFile(build + "/CMakeCache.txt", kept);
    for (const auto& folder : std::filesystem::directory_iterator(testBuild + "/CMakeFiles")) {
        if (!std::filesystem::exists(folder.path() / "CMakeSystem.cmake")) {
            continue;
        }
        const std::filesystem::path copy = build + "/CMakeFiles/" + folder.path().filename().string();
        std::filesystem::create_directory(copy);
        for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
            if (file.is_regular_file()) {
                std::filesystem::copy_file(file.path(), copy / file.path().filename());
            }
        }
    }
}

} // namespace

TEST(ExecLinesTest, TheBusStartsAServiceFromAnyFolder) {
    const std::string name = "dev.zorvane.ExecLineProbe";
    for (const std::string& folderName : folderNames) {
        SCOPED_TRACE(folderName);
        TemporaryDirectory folder("wendar-exec-");
        const std::string program = markingProgram(folder.file(folderName), "exec \"$WENDAR_DBUS_PROBE\" " + name + "\n");
        const std::string services = folder.file("services");
        std::filesystem::create_directory(services);
        runInstallationCode(folder, "wendar_write_activation_file(\"$ENV{WENDAR_FILE}\" " + name +
                                        " \"$ENV{WENDAR_EXECUTABLE}\")\n",
                            {{"WENDAR_FILE", services + "/" + name + ".service"}, {"WENDAR_EXECUTABLE", program}});

        // The bus gives its services the environment it was started with.
        ScopedEnvironmentVariable marker("WENDAR_MARKER", folder.file("marker"));
        ScopedEnvironmentVariable probe("WENDAR_DBUS_PROBE", WENDAR_DBUS_PROBE_SERVICE);
        PrivateSessionBus bus(services);
        const auto ping = ChildProcess::run({"gdbus", "call", "--session", "--dest", name, "--object-path",
                                             "/dev/zorvane/WendarFixtureProbe", "--method",
                                             "dev.zorvane.WendarFixtureProbe.Ping"});
        EXPECT_EQ(ping.standardOutput, "('pong',)\n") << bus.log();
        EXPECT_EQ(fileContents(folder.file("marker")), program);
    }
}

// "%" is left out: GLib looks for the program of an entry before it reads "%%"
// as "%", so no entry of a path with "%" in it starts there; the line holds it
// as the desktop entry format asks.
TEST(ExecLinesTest, TheDesktopStartsTheApplicationFromAnyFolder) {
    for (const std::string& folderName : folderNames) {
        SCOPED_TRACE(folderName);
        TemporaryDirectory folder("wendar-exec-");
        const std::string program = markingProgram(folder.file(folderName), "");
        const std::string entry = folder.file("dev.zorvane.Wendar.desktop");
        runInstallationCode(folder,
                            "wendar_write_desktop_entry(\"$ENV{WENDAR_FILE}\" [==[" WENDAR_DESKTOP_TEMPLATE
                            "]==] \"$ENV{WENDAR_EXECUTABLE}\")\n",
                            {{"WENDAR_FILE", entry}, {"WENDAR_EXECUTABLE", program}});
        if (folderName.find('%') != std::string::npos) {
            EXPECT_NE(execValue(entry).find("100%%u"), std::string::npos) << execValue(entry);
            continue;
        }
        // GLib loads an entry only once it found the program its Exec= names.
        g_autoptr(GDesktopAppInfo) application = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(application, nullptr) << "GLib refuses Exec=" << execValue(entry);

        ScopedEnvironmentVariable marker("WENDAR_MARKER", folder.file("marker"));
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(g_app_info_launch(G_APP_INFO(application), nullptr, nullptr, &error)) << error->message;
        EXPECT_TRUE(waitFor([&] { return fileContents(folder.file("marker")) == program; }));
    }
}

// The build tree's files name the executables of the build wherever the build lies.
TEST(ExecLinesTest, TheBuildTreesFilesNameTheBuiltExecutables) {
    const std::string bin = std::getenv("WENDAR_BIN_DIR");
    const std::string build = std::getenv("WENDAR_BUILD_DIR");
    const auto named = executablesNamedIn(build);
    ASSERT_EQ(named.size(), 4u);
    for (const std::string& executable : named) {
        SCOPED_TRACE(executable);
        EXPECT_EQ(std::filesystem::path(executable).parent_path(), bin);
        EXPECT_EQ(::access(executable.c_str(), X_OK), 0);
    }
    EXPECT_EQ(named.back(), bin + "/wendar");
    const std::string entry = build + "/share/applications/dev.zorvane.Wendar.desktop";
    g_autoptr(GDesktopAppInfo) application = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_NE(application, nullptr) << "GLib refuses Exec=" << execValue(entry);
}

// The commands the build runs itself (copying the resources, packing the dev
// kit, checking app/ for include cycles) in a clone and a build whose folder's
// name a shell would end a quote in, expand and split, and the files the build
// writes there, which name its executables there.
TEST(ExecLinesTest, TheBuildRunsItsCommandsInAFolderOfAnyName) {
    TemporaryDirectory folder("wendar-build-");
    const std::string place = folder.file("it's $HOME dir");
    const std::string source = place + "/wendar";
    const std::string build = place + "/build";
    std::filesystem::create_directory(place);
    std::filesystem::create_directory_symlink(std::getenv("WENDAR_SOURCE_DIR"), source);
    startFromTheTestBuildsConfiguration(build);
    ChildProcess::Options options;
    options.stderrToStdout = true;
    const auto configured = ChildProcess::run(
        {WENDAR_CMAKE_COMMAND, "-S", source, "-B", build, "-G", "Ninja", "-DWENDAR_BUILD_TESTS=OFF"},
        options);
    ASSERT_EQ(configured.exitStatus, 0) << configured.standardOutput;

    // Every file a command of the project makes (CMake's own commands, such
    // as install, make theirs in CMakeFiles/).
    std::vector<std::string> made{"ninja", "-C", build};
    std::istringstream listing(
        ChildProcess::checkedOutput({"ninja", "-C", build, "-t", "targets", "rule", "CUSTOM_COMMAND"}));
    for (std::string output; std::getline(listing, output);) {
        if (output.find("CMakeFiles/") == std::string::npos) {
            made.push_back(output);
        }
    }
    const std::string resources = build + "/share/wendar/resources";
    EXPECT_THAT(made, ::testing::IsSupersetOf({"share/wendar/resources/.copied",
                                               "share/wendar/resources/KestroframeDevKit.tar.gz"}));
    const auto run = ChildProcess::run(made, options);
    ASSERT_EQ(run.exitStatus, 0) << run.standardOutput;
    EXPECT_EQ(fileContents(resources + "/kestroagent.cpp"),
              fileContents(source + "/resources/kestroagent.cpp"));
    EXPECT_TRUE(std::filesystem::is_directory(resources + "/BackendTemplates"));
    EXPECT_THAT(ChildProcess::checkedOutput({"tar", "-tzf", resources + "/KestroframeDevKit.tar.gz"}),
                ::testing::StartsWith("KestroframeDevKit/\n"));

    for (const std::string& executable : executablesNamedIn(build)) {
        EXPECT_EQ(std::filesystem::path(executable).parent_path(), build + "/bin");
    }
}

// tools/run-app.sh builds wendar_app: it makes the programs the application
// starts (those its files name, KestroSSH, the content process) and the files
// the build puts in its share folder, and no test program.
TEST(ExecLinesTest, TheApplicationsBuildMakesWhatItRunsAndNoTest) {
    const std::string build = std::getenv("WENDAR_BUILD_DIR");
    const std::string source = std::getenv("WENDAR_SOURCE_DIR");
    if (!std::filesystem::exists(build + "/build.ninja")) {
        GTEST_SKIP() << "the build was not made with Ninja, as tools/build.sh makes it";
    }
    // The files of the target's graph, as Ninja draws it: one labelled node each.
    std::set<std::string> inputs;
    std::istringstream graph(
        ChildProcess::checkedOutput({"ninja", "-C", build, "-t", "graph", "wendar_app"}));
    const std::regex node(R"re(^"[^"]+" \[label="(.*)"\]$)re");
    for (std::string line; std::getline(graph, line);) {
        if (std::smatch match; std::regex_match(line, match, node)) {
            inputs.insert(match[1]);
        }
    }
    std::vector<std::string> needed = {"bin/KestroSSH", "bin/KestroContent"};
    for (const std::string& executable : executablesNamedIn(build)) {
        needed.push_back(std::filesystem::relative(executable, build));
    }
    std::istringstream outputs(ChildProcess::checkedOutput({"ninja", "-C", build, "-t", "targets", "all"}));
    for (std::string line; std::getline(outputs, line);) {
        if (line.starts_with("share/")) {
            needed.push_back(line.substr(0, line.find(": ")));
        }
    }
    for (const std::string& file : needed) {
        EXPECT_TRUE(inputs.contains(file)) << file;
    }
    for (const std::string& input : inputs) {
        for (const std::string& tests :
             {std::string("tests/"), std::string("bench/"), source + "/tests/", source + "/bench/"}) {
            EXPECT_FALSE(input.starts_with(tests)) << input;
        }
    }
}
