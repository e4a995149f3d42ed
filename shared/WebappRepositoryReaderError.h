#pragma once

#include <stdexcept>
#include <string>

namespace wendar {

// Why web-app definitions could not be read. `database`: the file is not a
// database, a table or column is missing, a value is NULL or not of its kind,
// or SQLite failed otherwise. `xpcError`: the processes service failed or
// could not be reached (the text is the underlying error's). `invalidResponse`:
// the service answered with something that is not a list of definitions.
class WebappRepositoryReaderError : public std::runtime_error {
public:
    enum class Case { database, xpcError, invalidResponse };

    static WebappRepositoryReaderError database(const std::string& message) {
        return WebappRepositoryReaderError(Case::database, message);
    }
    static WebappRepositoryReaderError xpcError(const std::string& underlyingDescription) {
        return WebappRepositoryReaderError(Case::xpcError, underlyingDescription);
    }
    static WebappRepositoryReaderError invalidResponse() {
        return WebappRepositoryReaderError(Case::invalidResponse, "Invalid response from XPC service");
    }

    Case errorCase() const { return case_; }

private:
    WebappRepositoryReaderError(Case errorCase, const std::string& text)
        : std::runtime_error(text), case_(errorCase) {}
    Case case_;
};

} // namespace wendar
