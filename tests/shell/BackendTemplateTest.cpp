// Backend templates: loading the templates of a resources folder, turning one
// into a project folder, and the templates the application carries, built and
// run as a server would run them.

#include "app/shell/BackendTemplate.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WriteFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace wendar;
using namespace wendar::test;
namespace fs = std::filesystem;

namespace {

// Creates every missing parent folder first, so one call can place a file several levels down,
// such as "no-manifest/Payload/x".
void writeFileMakingFolders(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    writeFile(path, text);
}

// The extra text is spliced in just before the closing brace, so it must begin with a comma;
// manifestJSON("beta") gives an identifier of "t.beta", a summary of "s" and a defaultProjectName
// of "default-name".
std::string manifestJSON(const std::string& displayName, const std::string& extra = "") {
    return R"({"identifier":"t.)" + displayName + R"(","displayName":")" + displayName +
           R"(","summary":"s","defaultProjectName":"default-name")" + extra + "}";
}

// lstat reports a symbolic link's own mode instead of its target's. Masking with 07777 drops the
// file-type bits so the result compares directly with 0755 or 0644. If lstat fails, the zeroed
// struct yields 0.
mode_t permissionsOf(const fs::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Keeps the order in which the templates were returned, so comparing the vector checks the sort as
// well as which templates were loaded.
std::vector<std::string> displayNames(const std::vector<BackendTemplate>& templates) {
    std::vector<std::string> names;
    for (const auto& each : templates) {
        names.push_back(each.manifest.displayName);
    }
    return names;
}

// WENDAR_SOURCE_DIR lets the test find the carried templates from any working directory; without
// it the path is relative to where the test runs.
std::string sourceResources() {
    const char* source = std::getenv("WENDAR_SOURCE_DIR");
    return source ? std::string(source) + "/resources" : "resources";
}

} // namespace

// Two valid templates sit beside five entries that must be skipped: a folder without a manifest, a
// manifest without a summary, a payloadSubdirectory of the wrong type, a hidden folder, and a
// plain file.
TEST(BackendTemplate, LoadingSkipsWhatIsNotATemplateAndSortsByName) {
    TemporaryDirectory resources("wendar-templates-");
    fs::path root = fs::path(resources.path()) / "BackendTemplates";
    // "b" is written before "a", so an order matching creation order would fail the sort check.
    writeFileMakingFolders(root / "b/manifest.json", manifestJSON("beta"));
    // An explicit null payloadSubdirectory is accepted and read back as std::nullopt.
    writeFileMakingFolders(root / "a/manifest.json", manifestJSON("Alpha", R"(,"payloadSubdirectory":null)"));
    writeFileMakingFolders(root / "no-manifest/Payload/x", "");
    writeFileMakingFolders(root / "no-summary/manifest.json", R"({"identifier":"i","displayName":"d","defaultProjectName":"p"})");
    writeFileMakingFolders(root / "wrong-type/manifest.json", manifestJSON("W", R"(,"payloadSubdirectory":3)"));
    writeFileMakingFolders(root / ".hidden/manifest.json", manifestJSON("Hidden"));
    writeFileMakingFolders(root / "a-file", "not a folder");

    // It is given the parent resources folder; the baseURL check below shows that it looks in its
    // "BackendTemplates" subfolder.
    auto templates = BackendTemplate::loadTemplates(resources.path());
    EXPECT_EQ(displayNames(templates), (std::vector<std::string>{"Alpha", "beta"}));
    EXPECT_EQ(templates[0].baseURL, root / "a");
    EXPECT_EQ(templates[0].manifest.payloadSubdirectory, std::nullopt);
    // A folder that does not exist yields an empty list; an exception here would fail the test.
    EXPECT_TRUE(BackendTemplate::loadTemplates(root / "nowhere").empty());
}

TEST(BackendTemplate, ProjectNamesBecomeSafeFolderNames) {
    // Only defaultProjectName matters here, because it is what a name reduces to when nothing
    // usable is left, as "/::/" and ".." show.
    BackendTemplate backendTemplate{{"i", "d", "s", "default-name", std::nullopt}, {}};
    struct Case {
        std::string typed;
        std::string folder;
    } cases[] = {
        {"My App", "My App"},
        {"a/b:c", "a-b-c"},
        {"a//b", "a-b"},
        {"/::/", "default-name"},
        {"v1.2 ünïcode", "v1.2 ünïcode"},
        // Never outside the chosen folder, never hidden, never an option.
        {"../../etc", "etc"},
        {"..", "default-name"},
        {".hidden", "hidden"},
        {"-rf", "rf"},
    };
    // Streaming the typed text names the failing case in the output.
    for (const auto& c : cases) {
        EXPECT_EQ(backendTemplate.sanitizedProjectName(c.typed), c.folder) << c.typed;
    }
}

TEST(BackendTemplate, InstantiateCopiesThePayloadAndMarksOnlyScripts) {
    TemporaryDirectory work("wendar-template-work-");
    TemporaryDirectory outside("wendar-template-outside-");
    fs::path base = fs::path(work.path()) / "template";
    writeFileMakingFolders(base / "Files/build.sh", "#!/bin/sh\n");
    writeFileMakingFolders(base / "Files/deep/er/start.sh", "#!/bin/sh\n");
    // The upper-case "BUILD.SH" and the hidden ".sh" entries are expected to keep 0644, so only
    // lower-case, non-hidden ".sh" names are marked executable.
    writeFileMakingFolders(base / "Files/BUILD.SH", "");
    writeFileMakingFolders(base / "Files/.setup.sh", "");
    writeFileMakingFolders(base / "Files/.tools/hidden.sh", "");
    writeFileMakingFolders(base / "Files/README.md", "hello");
    // A script outside the template is reached through link.sh, to show that marking scripts does
    // not follow links out of the project.
    fs::path outsideScript = fs::path(outside.path()) / "victim.sh";
    writeFileMakingFolders(outsideScript, "");
    fs::permissions(outsideScript, fs::perms(0600));
    fs::create_symlink(outsideScript, base / "Files/link.sh");
    // Sets fixed modes whatever the umask is, so the 0644 and 0755 checks measure only what
    // instantiate changes. Links are skipped because fs::permissions follows them and would alter
    // the outside file.
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        if (!entry.is_symlink()) {
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
        }
    }
    // With payloadSubdirectory "Files", only the contents of base/Files land in the project, as
    // project / "build.sh" shows.
    BackendTemplate backendTemplate{{"i", "d", "s", "default-name", "Files"}, base};

    // None of these folders exist yet; instantiate is expected to create them.
    fs::path folder = fs::path(work.path()) / "not/yet/there";
    // A name made only of whitespace falls back to defaultProjectName.
    fs::path project = backendTemplate.instantiate("  \n", folder);
    EXPECT_EQ(project, folder / "default-name");
    EXPECT_EQ(permissionsOf(project / "build.sh"), 0755u);
    EXPECT_EQ(permissionsOf(project / "deep/er/start.sh"), 0755u);
    for (const char* unchanged : {"BUILD.SH", ".setup.sh", ".tools/hidden.sh", "README.md"}) {
        EXPECT_EQ(permissionsOf(project / unchanged), 0644u) << unchanged;
    }
    EXPECT_TRUE(fs::is_symlink(project / "link.sh"));
    EXPECT_EQ(permissionsOf(outsideScript), 0600u) << "a link was followed out of the project";

    // A second project of that name, or a file in its place, is refused.
    try {
        // The same name again must throw, with the full path in a message that tells the user what
        // to do.
        backendTemplate.instantiate("default-name", folder);
        ADD_FAILURE() << "no error";
    } catch (const BackendTemplate::TemplateError& error) {
        EXPECT_EQ(std::string(error.what()), "A folder already exists at " + (folder / "default-name").string() +
                                                 ". Choose a different name or remove the existing folder.");
    }
    // A plain file under the chosen name is refused as well.
    writeFileMakingFolders(folder / "taken", "");
    EXPECT_THROW(backendTemplate.instantiate("taken", folder), BackendTemplate::TemplateError);

    // "Missing" names no folder under base, which gives the missingPayload case.
    BackendTemplate withoutPayload{{"i", "d", "s", "p", "Missing"}, base};
    try {
        withoutPayload.instantiate("x", folder);
        ADD_FAILURE() << "no error";
    } catch (const BackendTemplate::TemplateError& error) {
        EXPECT_EQ(error.errorCase(), BackendTemplate::TemplateError::Case::missingPayload);
        EXPECT_STREQ(error.what(), "The template payload could not be located in the application bundle.");
    }
    // The failed attempt leaves no project folder behind.
    EXPECT_FALSE(fs::exists(folder / "x"));
}

// Each carried template becomes a project whose build script builds it and
// whose run script serves its page on $PORT, as the agent runs them.
TEST(BackendTemplate, CarriedTemplatesBuildAndServe) {
    // Exactly two templates are expected, in this order; a new carried template must be added
    // here.
    auto templates = BackendTemplate::loadTemplates(sourceResources());
    ASSERT_EQ(displayNames(templates), (std::vector<std::string>{"C++ Web App", "Python Web App"}));
    for (const auto& backendTemplate : templates) {
        SCOPED_TRACE(backendTemplate.manifest.displayName);
        TemporaryDirectory projects("wendar-template-project-");
        // An empty name gives a folder named after the manifest's defaultProjectName.
        fs::path project = backendTemplate.instantiate("", projects.path());
        EXPECT_EQ(project.filename(), backendTemplate.manifest.defaultProjectName);

        ChildProcessOptions build;
        build.workingDirectory = project.string();
        build.stderrToStdout = true;
        // Standard error is merged into the output, so a failing build shows its whole log.
        auto built = ChildProcess::run({"./build.sh"}, build);
        ASSERT_EQ(built.exitStatus, 0) << built.standardOutput;

        // The chosen port reaches the server through PORT, which the run script is expected to
        // serve on.
        int port = freeLoopbackPort();
        ChildProcessOptions run;
        run.workingDirectory = project.string();
        run.setEnvironment = {{"PORT", std::to_string(port)}};
        run.standardOutput = ChildProcessOptions::Stream::null;
        ChildProcess server({"./run.sh"}, run);
        std::string page;
        // Polls up to 100 times at 100 ms intervals, about 10 seconds, and stops at the first page
        // that contains the greeting. With -s, a connection that is refused gives empty output, so
        // the loop simply tries again.
        for (int attempt = 0; attempt < 100 && page.find("Hello from your backend") == std::string::npos; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            page = ChildProcess::run({"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/"}).standardOutput;
        }
        EXPECT_NE(page.find("Hello from your backend"), std::string::npos) << page;
    }
}
