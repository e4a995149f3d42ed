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
    Task<std::optional<std::string>> password(SavedServer server) override {
        check();
        auto found = items.find(server.id.uuidString());
        co_return found == items.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    Task<void> savePassword(std::string password, SavedServer server) override {
        check();
        items[server.id.uuidString()] = password;
        co_return;
    }
    Task<void> deletePassword(SavedServer server) override {
        check();
        items.erase(server.id.uuidString());
        co_return;
    }
    // Items are kept by id alone here, so a move leaves them where they are.
    Task<void> movePassword(SavedServer, SavedServer) override {
        check();
        co_return;
    }

    std::map<std::string, std::string> items;
    bool fails = false;

private:
    void check() const {
        if (fails) {
            throw std::runtime_error("Keyring error (-25293)");
        }
    }
};

} // namespace wendar::test
