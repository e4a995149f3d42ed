// Logins of KestroSSH against a real sshd: keys in every format, the
// passphrase round trip, passwords, host key checks and the SSH agent.
#include "tests/kestrossh/KestroSSHSuite.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedUserSSHFileText.h"
#include "tests/support/SystemPython.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WriteFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

using namespace wendar;
using namespace wendar::test;

namespace {

class KestroSSHLoginTest : public KestroSSHSuite {
protected:
    static void SetUpTestSuite() {
        KestroSSHSuite::SetUpTestSuite();
        keys_ = std::make_unique<TemporaryDirectory>("wendar-keys-");
    }
    static void TearDownTestSuite() {
        keys_.reset();
        KestroSSHSuite::TearDownTestSuite();
    }

    // A new key pair in the test's key folder; authorized on the server unless
    // authorize is false.
    static std::string makeKey(const std::string& name, const std::string& type, const std::string& format,
                               const std::string& passphrase, bool authorize = true) {
        std::string path = keys_->file(name);
        std::vector<std::string> command = {"ssh-keygen", "-q", "-t", type, "-N",
                                            passphrase,   "-C", name, "-f", path};
        if (type == "rsa") {
            command.insert(command.begin() + 4, {"-b", "2048"});
        }
        if (!format.empty()) {
            command.insert(command.begin() + 2, {"-m", format});
        }
        ChildProcess::checkedOutput(command);
        if (authorize) {
            sshd().addAuthorizedKey(fileContents(path + ".pub"));
        }
        return path;
    }

    static Client keyLogin(uint32_t id, const std::string& keyPath,
                           std::optional<std::string> passphrase = {}, bool withPublicKey = true) {
        return keyLoginRequest(sshd(), id, keyPath, std::move(passphrase), withPublicKey);
    }

    // A known_hosts line that gives the server's address a key it does not have.
    static std::string foreignHostKeyLine(const std::string& name) {
        std::string path = makeKey(name, "ed25519", "", "", /*authorize=*/false);
        std::istringstream publicKey(fileContents(path + ".pub"));
        std::string type, key;
        publicKey >> type >> key;
        return "[127.0.0.1]:" + std::to_string(sshd().port()) + " " + type + " " + key;
    }

    static Client passwordLogin(uint32_t id, const std::string& password) {
        return Client::InitialPassword{id, sshd().host(), sshd().userName(), sshd().port(), password};
    }

    static std::string errorText(const Server& reply) {
        if (auto* e = reply.getIf<Server::InitialPrivateKeyError>()) {
            return e->message;
        }
        if (auto* e = reply.getIf<Server::InitialPasswordError>()) {
            return e->message;
        }
        return {};
    }

    static inline std::unique_ptr<TemporaryDirectory> keys_;
};

} // namespace

TEST_F(KestroSSHLoginTest, KeysInEveryFormatLogIn) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    struct Case {
        std::string name;
        std::string type;
        std::string format; // "" = OpenSSH
        std::string passphrase;
        bool sendPublicKey;
    };
    const std::vector<Case> cases = {
        {"openssh-ed25519", "ed25519", "", "", true},
        {"openssh-ed25519-no-pub", "ed25519", "", "", false},
        {"pem-rsa", "rsa", "PEM", "", true},
        {"pkcs8-ecdsa", "ecdsa", "PKCS8", "", true},
        {"openssh-rsa-encrypted", "rsa", "", "open sesame", true},
        {"pem-rsa-encrypted", "rsa", "PEM", "open sesame", true},
        {"pkcs8-ecdsa-encrypted", "ecdsa", "PKCS8", "open sesame", false},
    };
    uint32_t id = 100;
    for (const auto& c : cases) {
        std::string path = makeKey(c.name, c.type, c.format, c.passphrase);
        std::optional<std::string> passphrase;
        if (!c.passphrase.empty()) {
            passphrase = c.passphrase;
        }
        // A fresh process per key: a logged-in process would accept any login.
        KestroSSHTestClient fresh;
        fresh.send(keyLogin(++id, path, passphrase, c.sendPublicKey));
        EXPECT_EQ(fresh.receiveReply(id), Server(Server::InitialPrivateKeySuccess{id})) << c.name << "\n"
                                                                                        << fresh.log();
        EXPECT_TRUE(fresh.staysQuiet(100ms)) << c.name << ": nothing but the reply, no passphrase question";
    }
}

TEST_F(KestroSSHLoginTest, EncryptedKeyAsksForThePassphrase) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    struct Case {
        std::string label;
        std::optional<std::string> givenPassphrase;
        std::vector<std::optional<std::string>> answers; // one per question asked
        bool succeeds;
        std::string errorPart;
    };
    const std::string right = sshd().keyPassphrase();
    const std::vector<Case> cases = {
        {"no passphrase, right answer", std::nullopt, {right}, true, ""},
        {"wrong passphrase, right answer", std::string("wrong"), {right}, true, ""},
        {"wrong answer, then right", std::nullopt, {std::string("nope"), right}, true, ""},
        {"cancelled", std::nullopt, {std::nullopt}, false, "cancelled"},
        {"three wrong answers",
         std::nullopt,
         {std::string("a"), std::string("b"), std::string("c")},
         false,
         "Wrong passphrase"},
    };
    uint32_t id = 200;
    for (const auto& c : cases) {
        KestroSSHTestClient client;
        client.send(keyLogin(++id, sshd().encryptedKeyPath(), c.givenPassphrase));
        std::set<uint32_t> questionIds;
        for (const auto& answer : c.answers) {
            auto question = client.receiveCase<Server::RequestPrivateKeyPassphrase>();
            EXPECT_EQ(question.hostname, sshd().host()) << c.label;
            EXPECT_EQ(question.username, std::optional<std::string>(sshd().userName())) << c.label;
            EXPECT_EQ(question.port, sshd().port()) << c.label;
            EXPECT_TRUE(questionIds.insert(question.id).second)
                << c.label << ": each question has its own id";
            client.send(Client::PassphraseResponse{question.id, answer});
        }
        auto reply = client.receiveReply(id);
        if (c.succeeds) {
            EXPECT_EQ(reply, Server(Server::InitialPrivateKeySuccess{id})) << c.label << "\n" << client.log();
        } else {
            ASSERT_TRUE(reply.getIf<Server::InitialPrivateKeyError>()) << c.label;
            EXPECT_NE(errorText(reply).find(c.errorPart), std::string::npos)
                << c.label << ": " << errorText(reply);
        }
        EXPECT_TRUE(client.staysQuiet(100ms)) << c.label << ": no further question";
        EXPECT_EQ(client.log().find(right), std::string::npos) << "the passphrase must never be logged";
    }
}

TEST_F(KestroSSHLoginTest, RefusedPublicKeyCostsNoPassphraseQuestion) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    std::string stranger = makeKey("stranger-encrypted", "ed25519", "", "secret", /*authorize=*/false);
    KestroSSHTestClient client;
    client.send(keyLogin(300, stranger));
    auto reply = client.receiveReply(300);
    ASSERT_TRUE(reply.getIf<Server::InitialPrivateKeyError>()) << client.log();
    EXPECT_NE(errorText(reply).find("Permission denied"), std::string::npos) << errorText(reply);
}

TEST_F(KestroSSHLoginTest, PasswordLogins) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    {
        KestroSSHTestClient client;
        client.send(passwordLogin(1, sshd().password()));
        EXPECT_EQ(client.receiveReply(1), Server(Server::InitialPasswordSuccess{1})) << client.log();
        EXPECT_EQ(client.log().find(sshd().password()), std::string::npos)
            << "the password must never be logged";
    }
    {
        KestroSSHTestClient client;
        client.send(passwordLogin(2, "not-the-password"));
        auto reply = client.receiveReply(2);
        ASSERT_TRUE(reply.getIf<Server::InitialPasswordError>());
        EXPECT_NE(errorText(reply).find("Permission denied"), std::string::npos) << errorText(reply);
    }
}

TEST_F(KestroSSHLoginTest, HostKeysAreVerified) {
    const std::string changedLine = foreignHostKeyLine("other-host-key");

    struct Case {
        std::string label;
        std::optional<std::string> knownLine;
        std::string errorPart; // empty: the login succeeds
    };
    const std::vector<Case> cases = {
        {"known", sshd().hostKeyLine(), ""},
        {"unknown", std::nullopt, "Connect once with ssh"},
        {"changed", changedLine, "has changed"},
    };
    uint32_t id = 400;
    for (const auto& c : cases) {
        std::optional<ScopedKnownHostsEntry> entry;
        if (c.knownLine) {
            entry.emplace(*c.knownLine, clientHome());
        }
        for (bool password : {false, true}) {
            KestroSSHTestClient client;
            client.send(password ? passwordLogin(++id, sshd().password())
                                 : keyLogin(++id, sshd().privateKeyPath()));
            auto reply = client.receiveReply(id);
            std::string label = c.label + (password ? " (password)" : " (key)");
            if (c.errorPart.empty()) {
                EXPECT_TRUE(reply.getIf<Server::InitialPrivateKeySuccess>() ||
                            reply.getIf<Server::InitialPasswordSuccess>())
                    << label << "\n"
                    << client.log();
            } else {
                EXPECT_NE(errorText(reply).find(c.errorPart), std::string::npos)
                    << label << ": " << errorText(reply);
                EXPECT_NE(errorText(reply).find("Host key verification failed"), std::string::npos) << label;
            }
        }
    }
}

// StrictHostKeyChecking comes from the user's own ssh configuration, so these
// run KestroSSH as the server's account, whose ~/.ssh the test may change.
TEST_F(KestroSSHLoginTest, SshConfigurationDecidesAboutUnknownHostKeys) {
    struct Case {
        std::string setting;
        std::string hashKnownHosts;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"accept-new", "no", true}, {"accept-new", "yes", true}, {"no", "yes", true},
        {"yes", "no", false},       {"ask", "no", false},
    };
    KestroSSHTestClient::Options asUser;
    struct stat home {};
    ASSERT_EQ(::stat(sshd().userHome().c_str(), &home), 0);
    asUser.runAs = std::make_pair(home.st_uid, home.st_gid);
    asUser.setEnvironment = {{"HOME", sshd().userHome()}, {"USER", sshd().userName()}};
    const std::string knownHosts = sshd().userHome() + "/.ssh/known_hosts";
    const std::string hostKey = sshd().hostKeyLine().substr(sshd().hostKeyLine().find(' ') + 1);
    auto configure = [&](const std::string& strict, const std::string& hash) {
        sshd().runAsUser("mkdir -p -m 700 ~/.ssh && printf 'Host 127.0.0.1\\n  StrictHostKeyChecking " +
                         strict + "\\n  HashKnownHosts " + hash + "\\n' > ~/.ssh/config");
    };
    uint32_t id = 500;
    for (const auto& c : cases) {
        std::string label = c.setting + ", HashKnownHosts " + c.hashKnownHosts;
        sshd().runAsUser("rm -f ~/.ssh/known_hosts");
        configure(c.setting, c.hashKnownHosts);
        {
            KestroSSHTestClient client(asUser);
            // No user name: the local account's name, which is the server account here.
            client.send(
                Client::InitialPassword{++id, sshd().host(), std::nullopt, sshd().port(), sshd().password()});
            auto reply = client.receiveReply(id);
            if (!c.accepted) {
                EXPECT_NE(errorText(reply).find("Connect once with ssh"), std::string::npos)
                    << label << ": " << errorText(reply);
                EXPECT_NE(::access(knownHosts.c_str(), F_OK), 0)
                    << label << ": a refused key is not remembered";
                continue;
            }
            EXPECT_EQ(reply, Server(Server::InitialPasswordSuccess{id})) << label << "\n" << client.log();
        }
        std::string entry = fileContents(knownHosts);
        EXPECT_NE(entry.find(hostKey), std::string::npos) << label << ": the new key is remembered";
        if (c.hashKnownHosts == "yes") {
            EXPECT_EQ(entry.rfind("|1|", 0), 0u) << label << ": " << entry;
            EXPECT_EQ(entry.find("127.0.0.1"), std::string::npos) << label << ": " << entry;
        } else {
            EXPECT_EQ(entry.rfind("[127.0.0.1]:" + std::to_string(sshd().port()) + " ", 0), 0u)
                << label << ": " << entry;
        }
        // The remembered key is found again under strict checking.
        configure("yes", "no");
        KestroSSHTestClient again(asUser);
        again.send(
            Client::InitialPassword{++id, sshd().host(), std::nullopt, sshd().port(), sshd().password()});
        EXPECT_EQ(again.receiveReply(id), Server(Server::InitialPasswordSuccess{id})) << label << "\n"
                                                                                      << again.log();
    }
    // accept-new never accepts a changed key.
    configure("accept-new", "no");
    sshd().runAsUser("echo '" + foreignHostKeyLine("other-host-key-2") + "' > ~/.ssh/known_hosts");
    KestroSSHTestClient client(asUser);
    client.send(Client::InitialPassword{++id, sshd().host(), std::nullopt, sshd().port(), sshd().password()});
    auto reply = client.receiveReply(id);
    EXPECT_NE(errorText(reply).find("has changed"), std::string::npos) << errorText(reply);
    sshd().runAsUser("rm -f ~/.ssh/config ~/.ssh/known_hosts");
}

TEST_F(KestroSSHLoginTest, AgentIsTriedWhenTheKeyFails) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    // The agent belongs to the client account that KestroSSH runs as (an
    // agent serves only its own user).
    TemporaryDirectory agentFolder("wendar-agent-");
    ASSERT_EQ(::chown(agentFolder.path().c_str(), client().uid(), client().gid()), 0);
    const std::string agentSocket = agentFolder.file("agent.sock");
    const std::string keyCopy = agentFolder.file("key");
    ChildProcess::checkedOutput({"install", "-m", "600", "-o", std::to_string(client().uid()), sshd().privateKeyPath(), keyCopy});
    const std::vector<std::string> asClient = {"setpriv", "--reuid=" + std::to_string(client().uid()),
                                               "--regid=" + std::to_string(client().gid()), "--clear-groups", "--"};
    ChildProcess::Options agentOptions;
    agentOptions.standardOutput = ChildProcess::Stream::null;
    std::vector<std::string> agentCommand = asClient;
    agentCommand.insert(agentCommand.end(), {"ssh-agent", "-D", "-a", agentSocket});
    ChildProcess agent(agentCommand, agentOptions);
    for (int i = 0; i < 100 && ::access(agentSocket.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ChildProcess::Options addOptions;
    addOptions.setEnvironment = {{"SSH_AUTH_SOCK", agentSocket}};
    std::vector<std::string> addCommand = asClient;
    addCommand.insert(addCommand.end(), {"ssh-add", "-q", keyCopy});
    ChildProcess::checkedOutput(addCommand, addOptions);

    std::string stranger = makeKey("stranger", "ed25519", "", "", /*authorize=*/false);
    KestroSSHTestClient::Options withAgent;
    withAgent.setEnvironment = {{"SSH_AUTH_SOCK", agentSocket}};
    withAgent.unsetEnvironment = {};
    {
        KestroSSHTestClient client(withAgent);
        client.send(keyLogin(600, stranger));
        EXPECT_EQ(client.receiveReply(600), Server(Server::InitialPrivateKeySuccess{600})) << client.log();
    }
    {
        // A cancelled passphrase question falls back to the agent too.
        KestroSSHTestClient client(withAgent);
        client.send(keyLogin(601, sshd().encryptedKeyPath()));
        auto question = client.receiveCase<Server::RequestPrivateKeyPassphrase>();
        client.send(Client::PassphraseResponse{question.id, std::nullopt});
        EXPECT_EQ(client.receiveReply(601), Server(Server::InitialPrivateKeySuccess{601})) << client.log();
    }
    {
        // Without an agent the same key is refused.
        KestroSSHTestClient client;
        client.send(keyLogin(602, stranger));
        EXPECT_TRUE(client.receiveReply(602).getIf<Server::InitialPrivateKeyError>());
    }
}

TEST_F(KestroSSHLoginTest, LoginsOnOneProcess) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    KestroSSHTestClient client;
    // Two logins sent at once: the second waits for the first, then finds the
    // destination already logged in.
    client.send(keyLogin(1, sshd().privateKeyPath()));
    client.send(passwordLogin(2, "any password: already logged in"));
    EXPECT_EQ(client.receiveReply(1), Server(Server::InitialPrivateKeySuccess{1})) << client.log();
    EXPECT_EQ(client.receiveReply(2), Server(Server::InitialPasswordSuccess{2})) << client.log();

    // Another destination while connected is refused with a reason.
    client.send(Client::InitialPassword{3, sshd().host(), std::string("someone-else"), sshd().port(), "x"});
    EXPECT_NE(errorText(client.receiveReply(3)).find("Already connected"), std::string::npos);

    // After disconnect a new login connects again.
    client.send(Client::Disconnect{4});
    EXPECT_EQ(client.receiveReply(4), Server(Server::DisconnectAck{4}));
    client.send(keyLogin(5, sshd().privateKeyPath()));
    EXPECT_EQ(client.receiveReply(5), Server(Server::InitialPrivateKeySuccess{5})) << client.log();
}

TEST_F(KestroSSHLoginTest, UnusableDestinationsAreRefused) {
    struct Case {
        std::string label;
        Client::InitialPassword login;
        std::string errorPart;
    };
    // Were the host read as an option, this command would leave its mark.
    TemporaryDirectory folder("wendar-option-host-");
    ::chmod(folder.path().c_str(), 0777); // KestroSSH runs as the suite's client account
    const std::string marker = folder.file("proxy-command-ran");
    const std::string proxyCommand = folder.file("proxy-command");
    std::ofstream(proxyCommand) << "#!/bin/sh\ntouch '" << marker << "'\n";
    ::chmod(proxyCommand.c_str(), 0755);
    const std::vector<Case> cases = {
        {"host that looks like an option",
         {1, "-oProxyCommand=" + proxyCommand, "u", 22, "p"},
         "Invalid host name"},
        {"host with a space", {2, "a b", "u", 22, "p"}, "Invalid host name"},
        {"empty host", {3, "", "u", 22, "p"}, "Invalid host name"},
        {"port zero", {4, "127.0.0.1", "u", 0, "p"}, "Invalid port"},
        {"port too large", {5, "127.0.0.1", "u", 70000, "p"}, "Invalid port"},
        {"closed port", {6, "127.0.0.1", "u", 1, "p"}, "Could not connect"},
    };
    KestroSSHTestClient client;
    for (const auto& c : cases) {
        client.send(c.login);
        auto reply = client.receiveReply(c.login.requestId);
        EXPECT_NE(errorText(reply).find(c.errorPart), std::string::npos)
            << c.label << ": " << errorText(reply);
    }
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the host was run as a proxy command";
}

// The user name goes into a ProxyCommand's %r, which its shell reads: one the
// shell would read as more than a plain word is refused, and whatever it
// holds never runs.
TEST_F(KestroSSHLoginTest, AUserNameNeverChangesWhatTheProxyCommandRuns) {
    TemporaryDirectory folder("wendar-proxy-user-");
    ::chmod(folder.path().c_str(), 0777); // KestroSSH runs as the suite's client account
    const std::string marker = folder.file("ran");
    ScopedUserSSHFileText config("config", "Host " + sshd().host() + "\n  ProxyCommand /bin/true %r\n",
                                 clientHome());
    const std::vector<std::string> users = {
        "x|touch '" + marker + "'",
        "x$(touch '" + marker + "')",
        "x`touch " + marker + "`",
    };
    KestroSSHTestClient client;
    uint32_t id = 800;
    for (const std::string& user : users) {
        SCOPED_TRACE(user);
        client.send(Client::InitialPassword{++id, sshd().host(), user, sshd().port(), "p"});
        const std::string error = errorText(client.receiveReply(id));
        EXPECT_NE(error.find("the user name"), std::string::npos) << error;
        EXPECT_NE(error.find("cannot be given to the ProxyCommand"), std::string::npos) << error;
        EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the user name ran as a command";
        ::unlink(marker.c_str());
    }
}

// A ProxyCommand that cannot carry the connection fails the login with the
// reason, at once: what it prints on its standard error stays out of
// KestroSSH's log, and nothing of it is left.
TEST_F(KestroSSHLoginTest, AFailingProxyCommandFailsTheLoginWithItsReason) {
    const std::string destination =
        "Could not connect to " + sshd().host() + " port " + std::to_string(sshd().port());
    const struct {
        const char* name;
        std::string command;
        std::string error;
    } rows[] = {
        {"one that exits at once", "/bin/sh -c 'echo a complaint >&2; exit 3'",
         destination + ": Socket error"},
        {"one that cannot be run", "/nonexistent/relay %h %p", destination + ": Socket error"},
        {"one with an unknown token", "/bin/true %n",
         destination + ": the ProxyCommand has an unknown token %n"},
    };
    KestroSSHTestClient client;
    uint32_t id = 900;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedUserSSHFileText config(
            "config", "Host " + sshd().host() + "\n  ProxyCommand " + row.command + "\n", clientHome());
        client.send(passwordLogin(++id, sshd().password()));
        const std::string error = errorText(client.receiveReply(id));
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
    }
    EXPECT_EQ(client.log().find("a complaint"), std::string::npos) << client.log();
}

// KestroSSH raises its own soft limit of descriptors and blocks the signals
// that end it; the programs it starts get the limit and the signals it was
// started with: a program that uses select() or sizes its tables by the limit
// would misbehave under the raised one.
TEST_F(KestroSSHLoginTest, ProgramsItStartsGetTheDescriptorLimitAndSignalsItWasStartedWith) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    // KestroSSH runs as the suite's client account, which writes the records here.
    TemporaryDirectory folder("wendar-started-limits-");
    ASSERT_EQ(::chown(folder.path().c_str(), client().uid(), client().gid()), 0);
    ::chmod(folder.path().c_str(), 0755);
    // What a program notes: its soft limit, the signals it blocks and ignores.
    const std::string noteStart = "{ ulimit -Sn; grep -E '^Sig(Blk|Ign)' /proc/self/status; }";
    // A ProxyCommand that notes them and carries the connection.
    const std::string proxy = folder.file("proxy");
    writeFile(proxy,
              "#!/bin/bash\n" + noteStart +
                  " > \"$1\"\n"
                  "exec 3<>\"/dev/tcp/$2/$3\"\n"
                  "cat <&3 &\n"
                  "exec cat >&3\n",
              0755);
    struct Started {
        std::string label;
        std::string record;
    };
    const std::vector<Started> started = {
        {"a ProxyCommand, which KestroSSH starts", folder.file("proxy-command-limit")},
        {"ssh -G, which KestroSSH spawns", folder.file("ssh-G-limit")},
    };
    ScopedUserSSHFileText config("config",
                                 "Host " + sshd().host() + "\n" + "  ProxyCommand /bin/bash '" + proxy + "' '" +
                                     started[0].record + "' %h %p\n",
                                 clientHome());
    // An ssh first on the PATH that notes the same and runs the next one.
    ASSERT_EQ(::mkdir(folder.file("bin").c_str(), 0755), 0);
    ::chmod(folder.file("bin").c_str(), 0755);
    writeFile(folder.file("bin/ssh"),
              "#!/bin/bash\n" + noteStart + " > '" + started[1].record +
                  "'\n"
                  "PATH=${PATH#*:} exec ssh \"$@\"\n",
              0755);
    const char* path = std::getenv("PATH");
    // The signals KestroSSH blocks (the end signals, for its signalfd) or
    // ignores (SIGPIPE) for itself, as a program started as KestroSSH is
    // finds them. (posix_spawn leaves glibc's own two signals ignored.)
    const std::string startedSignals =
        ChildProcess::checkedOutput({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    const auto kestroSSHOwn = [](const std::string& status, const std::string& field) {
        const size_t at = status.find(field + ":\t");
        const uint64_t mask =
            at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
        uint64_t own = 0;
        for (int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
            own |= 1ull << (number - 1);
        }
        return mask & own;
    };

    KestroSSHTestClient::Options limited;
    limited.descriptorLimits = std::make_pair(rlim_t{1024}, rlim_t{4096});
    limited.setEnvironment = {{"PATH", folder.file("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
    const auto softLimitOf = [](pid_t pid) {
        const std::string limits = fileContents("/proc/" + std::to_string(pid) + "/limits");
        std::istringstream openFiles(limits.substr(limits.find("Max open files") + std::strlen("Max open files")));
        std::string soft;
        openFiles >> soft;
        return soft;
    };
    const struct {
        const char* name;
        // Set on KestroSSH's limits (soft:hard) once it raised its own; none
        // when empty.
        const char* since;
        const char* kestroSSHSoft;
    } rows[] = {
        {"as started", "", "4096"},
        // A program that cannot raise the hard limit back still goes back to
        // the soft one.
        {"its hard limit lowered to 2048 since", "2048:2048", "2048"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Started& program : started) {
            ::unlink(program.record.c_str());
        }
        KestroSSHTestClient kestroSSH(limited);
        ASSERT_TRUE(waitFor([&] { return softLimitOf(kestroSSH.pid()) == "4096"; }, 30s))
            << "KestroSSH raises its own limit: " << softLimitOf(kestroSSH.pid());
        if (*row.since != '\0') {
            // As KestroSSH's account, which may lower its own hard limit.
            const std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(client().uid()),
                                                      "--regid=" + std::to_string(client().gid()), "--clear-groups",
                                                      "prlimit", "--pid", std::to_string(kestroSSH.pid()),
                                                      std::string("--nofile=") + row.since};
            const ChildProcess::Result result = ChildProcess::run(command, {}, "");
            ASSERT_EQ(result.exitStatus, 0) << ChildProcess::describe(command) << ": " << result.standardError;
        }
        kestroSSH.send(keyLogin(700, sshd().privateKeyPath()));
        ASSERT_EQ(kestroSSH.receiveReply(700), Server(Server::InitialPrivateKeySuccess{700})) << kestroSSH.log();
        EXPECT_EQ(softLimitOf(kestroSSH.pid()), row.kestroSSHSoft);
        for (const Started& program : started) {
            const std::string record = fileContents(program.record);
            EXPECT_EQ(record.substr(0, record.find('\n') + 1), "1024\n") << program.label;
            for (const char* field : {"SigBlk", "SigIgn"}) {
                EXPECT_EQ(kestroSSHOwn(record, field), kestroSSHOwn(startedSignals, field))
                    << program.label << ", " << field << "\n"
                    << record;
            }
        }
        // The application going ends KestroSSH, and its ProxyCommand first.
        kestroSSH.closeSocket();
        EXPECT_TRUE(kestroSSH.process().waitFor(30s)) << "KestroSSH waits for its ProxyCommand for ever\n"
                                                   << kestroSSH.log();
    }
}

// A relay for a ProxyCommand that ignores SIGTERM, as wrappers that trap TERM
// to clean up and tunnels that close gracefully do: it appends its process
// number to a file of the test and carries the connection, and once its input
// has ended it exits only after a while, or never.
const char* const lingeringRelayScript = R"(import os, signal, socket, sys, threading, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
port, pids, after = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(pids, "a") as f:
    f.write("%d\n" % os.getpid())
link = socket.create_connection(("127.0.0.1", port))
def down():
    try:
        while True:
            data = link.recv(65536)
            if not data:
                return
            while data:
                data = data[os.write(1, data):]
    except OSError:
        return
threading.Thread(target=down, daemon=True).start()
try:
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        link.sendall(data)
    link.shutdown(socket.SHUT_WR)
except OSError:
    pass
while after == "never":
    time.sleep(3600)
time.sleep(float(after))
)";

// A ProxyCommand that takes its time to end (or never does) holds nothing:
// Disconnect is acknowledged at once, the next request is answered, a new
// login goes through beside it, and every way of ending KestroSSH ends it
// within 3 s. The ProxyCommand gets SIGKILL after its grace and is reaped,
// found gone by its own pidfd.
TEST_F(KestroSSHLoginTest, AProxyCommandThatIgnoresSigtermHoldsNothing) {
    ScopedKnownHostsEntry known(sshd().hostKeyLine(), clientHome());
    // KestroSSH runs as the suite's client account, which runs the relay and
    // writes its process numbers here.
    TemporaryDirectory folder("wendar-lingering-proxy-");
    ASSERT_EQ(::chown(folder.path().c_str(), client().uid(), client().gid()), 0);
    ::chmod(folder.path().c_str(), 0755);
    const std::string relay = folder.file("relay.py");
    writeFile(relay, lingeringRelayScript, 0644);

    constexpr auto bound = 3s;
    // A live KestroSSH kills the ProxyCommand after a grace of about 2 s: well
    // before the late one would end on its own.
    constexpr auto killedWithin = 5s;
    const struct {
        const char* name;
        const char* afterItsInputEnds; // seconds, or "never"
    } proxies[] = {
        {"a ProxyCommand that ignores SIGTERM and never exits", "never"},
        {"a ProxyCommand that ignores SIGTERM and exits 10 s after its input ends", "10"},
    };
    const struct {
        const char* name;
        std::function<void(KestroSSHTestClient&)> end;
    } endings[] = {
        {"Terminate", [](KestroSSHTestClient& c) { c.send(Client::Terminate{}); }},
        {"SIGTERM", [](KestroSSHTestClient& c) { ::kill(c.pid(), SIGTERM); }},
        {"the application closing its socket", [](KestroSSHTestClient& c) { c.closeSocket(); }},
    };
    // The relay's process, by a pidfd: its number may be taken again once it
    // is reaped, the pidfd never.
    struct Relay {
        pid_t pid = -1;
        int pidfd = -1;
        Relay() = default;
        Relay(const Relay&) = delete;
        Relay& operator=(const Relay&) = delete;
        ~Relay() {
            if (pidfd >= 0) {
                ::close(pidfd);
            }
        }
        // Neither running nor a zombie: reaped.
        bool isGone() const {
            return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno == ESRCH;
        }
    };
    const auto check = [&](const auto& proxy, const auto& ending, const std::string& pids) {
        ScopedUserSSHFileText config("config",
                                     "Host " + sshd().host() + "\n  ProxyCommand " + systemPython + " '" +
                                         relay + "' %p '" + pids + "' " + proxy.afterItsInputEnds + "\n",
                                     clientHome());
        std::deque<Relay> relays;
        const auto logIn = [&](KestroSSHTestClient& kestroSSH, uint32_t id) {
            kestroSSH.send(keyLogin(id, sshd().privateKeyPath()));
            if (kestroSSH.receiveReply(id) != Server(Server::InitialPrivateKeySuccess{id})) {
                return false;
            }
            // Each relay notes itself before it connects: its line is there.
            std::istringstream lines(fileContents(pids));
            std::vector<pid_t> started{std::istream_iterator<pid_t>(lines), std::istream_iterator<pid_t>()};
            if (started.size() != relays.size() + 1) {
                return false;
            }
            Relay& relay = relays.emplace_back();
            relay.pid = started.back();
            relay.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, relay.pid, 0));
            return relay.pidfd >= 0;
        };

        KestroSSHTestClient kestroSSH;
        ASSERT_TRUE(logIn(kestroSSH, 1)) << kestroSSH.log();
        const auto disconnected = std::chrono::steady_clock::now();
        kestroSSH.send(Client::Disconnect{2});
        ASSERT_EQ(kestroSSH.receiveReply(2, bound), Server(Server::DisconnectAck{2})) << kestroSSH.log();
        kestroSSH.send(Client::ExecuteCommand{3, "true", std::nullopt});
        auto reply = kestroSSH.receiveReply(3, bound);
        auto* refused = reply.getIf<Server::ExecuteCommandFailure>();
        ASSERT_TRUE(refused) << reply.caseName();
        EXPECT_NE(refused->message.find("Not connected"), std::string::npos) << refused->message;
        ASSERT_TRUE(logIn(kestroSSH, 4)) << "a new login beside the ending ProxyCommand\n" << kestroSSH.log();
        const auto killLeft = std::chrono::ceil<std::chrono::milliseconds>(
            killedWithin - (std::chrono::steady_clock::now() - disconnected));
        EXPECT_TRUE(waitFor([&] { return relays.front().isGone(); }, std::max(killLeft, 0ms)))
            << "the ProxyCommand of the disconnected session is still there\n"
            << kestroSSH.log();

        ending.end(kestroSSH);
        EXPECT_TRUE(kestroSSH.process().waitFor(bound)) << kestroSSH.log();
        for (const Relay& left : relays) {
            EXPECT_TRUE(left.isGone()) << "ProxyCommand " << left.pid << " outlived KestroSSH";
        }
    };
    int run = 0;
    for (const auto& proxy : proxies) {
        for (const auto& ending : endings) {
            SCOPED_TRACE(std::string(proxy.name) + ", ended by " + ending.name);
            try {
                check(proxy, ending, folder.file("pids-" + std::to_string(++run)));
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
    }
}
