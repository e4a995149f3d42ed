/*
 * Checks how ServerEditorModel turns the sheet's fields and the keyring's answer into a result: a
 * SavedServer record plus an optional password. In that result, a missing password keeps whatever
 * the keyring holds, and an empty string saves an empty password. The model is driven in the
 * sheet's order: populateFields first, then storedPasswordServer to learn whether a keyring read
 * is wanted, then applyStoredPassword with the answer. It also checks how the host suggestions are
 * read from ssh config text and offered in the combo.
 */
#include "app/servers/ServerEditorModel.h"

#include "platform/values/HomeFolder.h"
#include "tests/servers/InMemoryPasswords.h"

#include <gtest/gtest.h>

namespace wendar {
namespace {

using Model = ServerEditorModel;
using Method = SavedServer::AuthenticationMethod;
using State = ServerEditorModel::ExistingPasswordState;

// With remembers false, the model asks the keyring nothing: storedPasswordServer then yields
// nothing, as the second test shows.
SavedServer passwordServer(bool remembers) {
    SavedServer server;
    server.hostname = "devbox";
    server.username = "admin";
    server.authentication.method = Method::password;
    server.authentication.remembersPassword = remembers;
    return server;
}

// Fills the model as the sheet does: the fields at once, the keyring's answer
// when it comes.
void populate(Model& model, ServerPasswordAccess& passwords) {
    model.populateFields();
    if (const auto server = model.storedPasswordServer()) {
        // blockOn waits for the keyring read. storedPasswordOrNone folds the answer, a failure
        // included, into what applyStoredPassword takes; the failing-keyring case below ends in
        // State::none.
        model.applyStoredPassword(blockOn(Model::storedPasswordOrNone(passwords.password(*server))));
    }
}

TEST(ServerEditorModelTest, RememberedPasswordShowsTheMaskAndKeepsTheStoredOne) {
    test::InMemoryPasswords passwords;
    const SavedServer original = passwordServer(true);
    // The keyring double keys its items by the server id's uuid string.
    passwords.items[original.id.uuidString()] = "secret";
    Model model(Model::Mode::edit, original, {original});
    populate(model, passwords);
    EXPECT_EQ(model.hostText(), "admin@devbox");
    EXPECT_TRUE(model.isShowingSavedPasswordPlaceholder());
    // The field shows a fixed eight-character mask, never the stored text.
    EXPECT_EQ(model.passwordText(), "********");
    EXPECT_EQ(model.existingPasswordState(), State::nonEmpty);
    EXPECT_FALSE(model.result().password) << "an untouched mask keeps the stored password";
    EXPECT_EQ(model.result().server.id, original.id);

    // Off and on again brings the mask back; off saves no password and not remembered.
    model.setRememberPassword(false);
    EXPECT_FALSE(model.passwordFieldVisible());
    EXPECT_TRUE(model.passwordInfoVisible());
    EXPECT_FALSE(model.result().password);
    EXPECT_FALSE(model.result().server.authentication.remembersPassword);
    model.setRememberPassword(true);
    EXPECT_TRUE(model.isShowingSavedPasswordPlaceholder());

    // Typing replaces the mask; an emptied field saves an empty password.
    model.passwordBeganEditing();
    model.setPasswordText(" new ");
    EXPECT_EQ(model.result().password, " new ");
    model.setPasswordText("");
    EXPECT_EQ(model.result().password, "");
    model.setRememberPassword(false);
    // Once the user has typed, turning remember off and on again does not restore the mask, even
    // though the field was emptied.
    model.setRememberPassword(true);
    EXPECT_FALSE(model.isShowingSavedPasswordPlaceholder()) << "a new password was started";
}

TEST(ServerEditorModelTest, KeyringAnswerAfterTypingLeavesTheTypedPassword) {
    test::InMemoryPasswords passwords;
    const SavedServer original = passwordServer(true);
    passwords.items[original.id.uuidString()] = "secret";
    Model model(Model::Mode::edit, original, {original});
    model.populateFields();
    ASSERT_EQ(model.storedPasswordServer().value().id, original.id);
    // Between populateFields and the keyring's answer, the state is none and the result carries no
    // password. A Save in that window leaves the keyring item as it is.
    EXPECT_EQ(model.existingPasswordState(), State::none) << "nothing known before the keyring answers";
    EXPECT_EQ(model.result().password, std::nullopt) << "a Save before the answer keeps the stored password";
    model.passwordBeganEditing();
    model.setPasswordText("typed first");
    // The answer arrives after typing and must not overwrite the typed text.
    model.applyStoredPassword(blockOn(Model::storedPasswordOrNone(passwords.password(original))));
    EXPECT_FALSE(model.isShowingSavedPasswordPlaceholder());
    EXPECT_EQ(model.passwordText(), "typed first");
    EXPECT_EQ(model.result().password, "typed first");

    Model notRemembering(Model::Mode::edit, passwordServer(false), {});
    notRemembering.populateFields();
    EXPECT_FALSE(notRemembering.storedPasswordServer()) << "no keyring read for a server that remembers nothing";
}

TEST(ServerEditorModelTest, StoredPasswordStates) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool fails;
        State state;
        std::optional<std::string> saved;
    };
    // In none of these cases does the field show a mask. The result therefore carries the empty
    // field text "" rather than nothing, so a Save writes an empty password. A blank stored item
    // is told apart as State::blank, while a missing item and a failing read both give none.
    const Case cases[] = {
        {"blank item", "", false, State::blank, ""},
        {"no item", std::nullopt, false, State::none, ""},
        {"failing keyring", "x", true, State::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::InMemoryPasswords passwords;
        const SavedServer original = passwordServer(true);
        if (c.stored) {
            passwords.items[original.id.uuidString()] = *c.stored;
        }
        passwords.fails = c.fails;
        Model model(Model::Mode::edit, original, {});
        populate(model, passwords);
        EXPECT_EQ(model.existingPasswordState(), c.state);
        EXPECT_EQ(model.passwordText(), "");
        EXPECT_EQ(model.result().password, c.saved);
    }
}

TEST(ServerEditorModelTest, SaveBuildsTheRecord) {
    // Add mode with no original starts from an empty host, so Save stays off until a host is
    // typed.
    Model model(Model::Mode::add, std::nullopt, {});
    model.populateFields();
    EXPECT_FALSE(model.isSaveEnabled());
    // "  admin @ devbox " is trimmed and split at '@', giving username "admin" and hostname
    // "devbox". A display name of only spaces becomes no display name.
    model.setHostText("  admin @ devbox ");
    model.setDisplayNameText("  ");
    EXPECT_TRUE(model.isSaveEnabled());
    model.selectAuthenticationMethod(Method::keyFile);
    EXPECT_FALSE(model.isSaveEnabled()) << "key file without a path";
    // The leading "~" is expanded against homeDirectory(), and the surrounding spaces are dropped.
    model.setKeyPathText(" ~/.ssh/id_ed25519 ");
    EXPECT_TRUE(model.isSaveEnabled());
    const auto result = model.result();
    EXPECT_EQ(result.server.hostname, "devbox");
    EXPECT_EQ(result.server.username, "admin");
    EXPECT_FALSE(result.server.displayName);
    EXPECT_EQ(result.server.authentication.keyFilePath, homeDirectory() + "/.ssh/id_ed25519");
    EXPECT_FALSE(result.password);
    // Each add-mode model gets a fresh server id.
    EXPECT_NE(result.server.id, Model(Model::Mode::add, std::nullopt, {}).result().server.id);
}

TEST(ServerEditorModelTest, HostSuggestionsFromHostLines) {
    SavedServer saved;
    saved.hostname = "devbox";
    saved.username = "admin";
    // In the expected lists, the following add nothing: the "Host" line followed by a tab, the
    // "Host=" line, and the Match line. Wildcard and negated patterns are left out, words after
    // '#' are ignored, and DEVBOX is dropped as a repeat of devbox. The final "\r" does not stay
    // on lab.
    const std::string config = "# comment\n"
                               "Host devbox web-* !prod2 prod # trailing words\n"
                               "  HostName 10.0.0.1\n"
                               "Host\tignored\n"
                               "Host=ignored\n"
                               "host DEVBOX admin@devbox GitHub.com git@github.COM ok?\n"
                               "Match host x\n"
                               "Host lab\r\n";
    Model adding(Model::Mode::add, std::nullopt, {saved});
    // In add mode, admin@devbox is left out because it matches the saved server's key.
    EXPECT_EQ(Model::sshConfigHosts(config, adding.savedServerKeys()),
              (std::vector<std::string>{"devbox", "prod", "lab"}));
    Model editing(Model::Mode::edit, saved, {saved});
    // In edit mode, the edited server's own key is not counted as taken, so admin@devbox is
    // offered.
    EXPECT_EQ(Model::sshConfigHosts(config, editing.savedServerKeys()),
              (std::vector<std::string>{"devbox", "prod", "admin@devbox", "lab"}));
    EXPECT_TRUE(Model::readSSHConfigHosts("/nonexistent/config", {}).empty());

    Model combo(Model::Mode::add, std::nullopt, {});
    EXPECT_TRUE(combo.comboItems().empty());
    combo.applySuggestions({"devbox"});
    EXPECT_EQ(combo.comboItems(), (std::vector<std::string>{"Suggestions from ~/.ssh/config:", "devbox"}));
    EXPECT_EQ(combo.numberOfVisibleItems(), 3);
    combo.setHostText("typed");
    // Index 0 is the header, so picking it leaves the typed text alone.
    combo.pickSuggestionItem(0);
    EXPECT_EQ(combo.hostText(), "typed") << "the header is no host";
    combo.pickSuggestionItem(1);
    EXPECT_EQ(combo.hostText(), "devbox");
    combo.applySuggestions({"a", "b", "Devbox", "d", "e", "f", "g", "h", "i"});
    EXPECT_EQ(combo.numberOfVisibleItems(), 10);
    // Completion ignores case and returns the suggestion as written. With no match it returns
    // nothing.
    EXPECT_EQ(combo.completedString("dev"), "Devbox");
    EXPECT_FALSE(combo.completedString("zz"));
}

} // namespace
} // namespace wendar
