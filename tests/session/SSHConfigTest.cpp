// The processes service's answer about a destination, read into the record the
// login uses: which keys are required, which may be missing or null, and what
// makes a reply unusable.

#include "app/session/SSHConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <variant>

using namespace wendar;

namespace {

// Starts from a reply that holds every key with a usable value, overwrites or adds each changed
// key, then erases each removed one, so a case names only how it differs. A key that is both
// changed and removed ends up absent.
ipc::Dictionary reply(std::initializer_list<std::pair<const std::string, ipc::Value>> changes,
                      std::initializer_list<std::string> removed = {}) {
    ipc::Dictionary dictionary{{"hostname", "real.example"},
                               {"port", int32_t(2222)},
                               {"user", "alice"},
                               {"identityFiles", ipc::Value(std::vector<std::string>{"/h/.ssh/id_a", "/h/.ssh/id_b"})},
                               {"existingIdentityFile", "/h/.ssh/id_b"},
                               {"knownHostsFile", "/h/.ssh/known_hosts"}};
    for (const auto& [key, value] : changes) {
        dictionary[key] = value;
    }
    for (const std::string& key : removed) {
        dictionary.erase(key);
    }
    return dictionary;
}

// The record that reading reply({}) unchanged must give, with the same values as the dictionary
// above, field for field.
SSHConfig full() {
    return SSHConfig{"real.example", 2222, "alice", {"/h/.ssh/id_a", "/h/.ssh/id_b"}, "/h/.ssh/id_b",
                     "/h/.ssh/known_hosts"};
}

// A copy of full() with one edit applied, for cases whose expected record differs from the full
// one in a field or two.
SSHConfig with(std::function<void(SSHConfig&)> change) {
    SSHConfig config = full();
    change(config);
    return config;
}

} // namespace

TEST(SSHConfigTest, RepliesAreReadKeyByKeyAndUnusableOnesRefused) {
    const std::string missing = "Missing required SSH config fields.";
    struct Case {
        const char* name;
        ipc::Dictionary dictionary;
        std::variant<SSHConfig, std::string> expected; // the record, or the error's description
    };
    // Port passes as int32, int64 or a double with a whole value such as 443.0. It is refused as a
    // string, when absent, outside 32 bits (1 << 40 is 1099511627776), NaN, infinite or 1e300. The
    // optional file keys become empty whether null, absent or of another kind, while a required
    // key that is null, absent or of another kind refuses the reply.
    const Case cases[] = {
        {"every key", reply({}), full()},
        {"optional keys null",
         reply({{"existingIdentityFile", ipc::Value()}, {"knownHostsFile", ipc::Value()}}),
         with([](SSHConfig& c) { c.existingIdentityFile.reset(); c.knownHostsFile.reset(); })},
        {"optional keys missing or of another kind",
         reply({{"knownHostsFile", int32_t(1)}}, {"existingIdentityFile"}),
         with([](SSHConfig& c) { c.existingIdentityFile.reset(); c.knownHostsFile.reset(); })},
        {"empty identityFiles", reply({{"identityFiles", ipc::Value(ipc::Array{})}}),
         with([](SSHConfig& c) { c.identityFiles.clear(); })},
        {"unknown keys ignored", reply({{"proxyJump", "x"}}), full()},
        {"port as int64", reply({{"port", int64_t(22)}}), with([](SSHConfig& c) { c.port = 22; })},
        {"port as a double", reply({{"port", 443.0}}), with([](SSHConfig& c) { c.port = 443; })},
        {"port as a string", reply({{"port", "22"}}), missing},
        {"port missing", reply({}, {"port"}), missing},
        {"port beyond 32 bits", reply({{"port", int64_t(1) << 40}}), missing},
        {"port below 32 bits", reply({{"port", -(int64_t(1) << 40)}}), missing},
        {"port NaN", reply({{"port", std::nan("")}}), missing},
        {"port infinite", reply({{"port", std::numeric_limits<double>::infinity()}}), missing},
        {"port as a huge double", reply({{"port", 1e300}}), missing},
        {"hostname null", reply({{"hostname", ipc::Value()}}), missing},
        {"user missing", reply({}, {"user"}), missing},
        {"identityFiles not an array", reply({{"identityFiles", "/h/.ssh/id_a"}}), missing},
        {"identityFiles holding a number", reply({{"identityFiles", ipc::Value(ipc::Array{int32_t(1)})}}), missing},
    };
    for (const Case& c : cases) {
        // Names the case in every failure reported during this iteration, since all cases share
        // one test.
        SCOPED_TRACE(c.name);
        if (const auto* config = std::get_if<SSHConfig>(&c.expected)) {
            EXPECT_EQ(SSHConfig::fromReply(c.dictionary), *config);
        } else {
            // A refused case must throw SSHConfigError. A return is reported here, and any other
            // exception escapes the catch and fails the test.
            try {
                SSHConfig::fromReply(c.dictionary);
                ADD_FAILURE() << "read without an error";
            } catch (const SSHConfigError& error) {
                // Every refusal in the table shares one case, the same description, and the case's
                // name as its text.
                EXPECT_EQ(error.errorCase(), SSHConfigError::Case::missingRequiredFields);
                EXPECT_EQ(error.description(), std::get<std::string>(c.expected));
                EXPECT_EQ(error.text(), "missingRequiredFields");
            }
        }
    }
    // No reply in the table yields invalidOutput, so only its description and text are checked.
    EXPECT_EQ(SSHConfigError::invalidOutput().description(), "Failed to parse SSH config.");
    EXPECT_EQ(SSHConfigError::invalidOutput().text(), "invalidOutput");
}
