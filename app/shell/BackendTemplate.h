#pragma once

#include "platform/errors/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// A ready-made starting point for a new backend project: a folder of the
// application's resources ("BackendTemplates/<template>") with a
// "manifest.json" and a payload folder whose contents become the new project.
// Nothing here registers the project anywhere; it is an ordinary folder.
//
// Main queue; the file operations run synchronously.
class BackendTemplate {
public:
    struct Manifest {
        std::string identifier;
        std::string displayName;
        std::string summary;
        std::string defaultProjectName;
        std::optional<std::string> payloadSubdirectory;

        bool operator==(const Manifest&) const = default;
        // Throws std::runtime_error with the reason when the JSON is not a valid manifest.
        static Manifest decode(const std::string& json);
    };

    class TemplateError : public Error {
    public:
        enum class Case { destinationExists, copyFailed, missingPayload };

        static TemplateError destinationExists(const std::filesystem::path& destination);
        static TemplateError copyFailed(const std::string& description);
        static TemplateError missingPayload();

        Case errorCase() const { return case_; }
        const char* what() const noexcept override { return description_.c_str(); }
        std::string text() const override;

    private:
        TemplateError(Case errorCase, std::string payload, std::string description);
        Case case_;
        std::string payload_;
        std::string description_;
    };

    Manifest manifest;
    std::filesystem::path baseURL;

    // The templates in resourcesFolder/"BackendTemplates", sorted by display
    // name (case-insensitive, stable). Unreadable entries are left out; an
    // invalid manifest is logged and left out.
    static std::vector<BackendTemplate> loadTemplates(const std::filesystem::path& resourcesFolder);

    // Copies the payload into folder/<cleaned project name> and makes its shell
    // scripts executable; returns the new project folder. Throws TemplateError,
    // or std::filesystem::filesystem_error when folder cannot be created.
    std::filesystem::path instantiate(const std::string& projectName, const std::filesystem::path& folder) const;

    // The folder name for a project name: pieces between "/" and ":" joined with
    // "-"; never ".." or a name that starts with "." or "-".
    std::string sanitizedProjectName(const std::string& projectName) const;

private:
    static void markShellScriptsExecutable(const std::filesystem::path& projectFolder);
};

} // namespace wendar
