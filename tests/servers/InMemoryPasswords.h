#pragma once

#include "app/servers/ServerPasswordAccess.h"

#include <map>
#include <stdexcept>

namespace wendar::test {

// Passwords by server id, with a switch that makes every call fail as a
// refusing keyring would. For tests of the decisions around the keyring; the
// real keyring is exercised by the window tests.
class InMemoryPasswords : public ServerPasswordAccess {
public:
    std::optional<std::string> password(const SavedServer& server) override {
        check();
        auto found = items.find(server.id.uuidString());
        return found == items.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    void savePassword(const std::string& password, const SavedServer& server) override {
        check();
        items[server.id.uuidString()] = password;
    }
    void deletePassword(const SavedServer& server) override {
        check();
        items.erase(server.id.uuidString());
    }

    std::map<std::string, std::string> items;
    bool fails = false;

private:
    void check() const {
        if (fails) {
            throw std::runtime_error("Keychain error (-25293)");
        }
    }
};

} // namespace wendar::test
