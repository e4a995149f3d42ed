// The Exec= lines of the files the build and the installation write for other
// programs to start ours from (cmake/WendarExecLine.cmake), read by those
// programs themselves: the session bus starts a service, and GLib's reader of
// desktop entries (the desktop's launcher) starts the application, from
// folders whose names a shell would split or expand. The files are written by
// the installation's own code, run here by cmake as `cmake --install` runs it.

#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WriteFile.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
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

// The build tree's own files, which the tests' buses start the services from
// and run-app.sh copies for the desktop, name the executables of the build
// wherever the build lies.
TEST(ExecLinesTest, TheBuildTreesFilesNameTheBuiltExecutables) {
    const std::string bin = std::getenv("WENDAR_BIN_DIR");
    const std::string build = std::getenv("WENDAR_BUILD_DIR");
    int services = 0;
    for (const auto& file : std::filesystem::directory_iterator(build + "/dbus-services")) {
        SCOPED_TRACE(file.path().string());
        const auto words = execWords(execValue(file.path()));
        ASSERT_EQ(words.size(), 1u) << execValue(file.path());
        EXPECT_EQ(std::filesystem::path(words[0]).parent_path(), bin);
        EXPECT_EQ(::access(words[0].c_str(), X_OK), 0) << words[0];
        ++services;
    }
    EXPECT_EQ(services, 3);
    const std::string entry = build + "/share/applications/dev.zorvane.Wendar.desktop";
    EXPECT_EQ(execWords(execValue(entry)), std::vector<std::string>{bin + "/wendar"});
    g_autoptr(GDesktopAppInfo) application = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_NE(application, nullptr) << "GLib refuses Exec=" << execValue(entry);
}
