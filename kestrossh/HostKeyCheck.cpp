/*
 * Decides whether a freshly connected session's server key is accepted. Each configured
 * known_hosts file is asked in turn, with both of libssh's known-hosts options pointed at that one
 * file, and the answers are folded so that a match anywhere beats a changed key, which beats an
 * unreadable file, which beats an unknown host. An unknown host is refused with a suggested ssh
 * command, or its key is appended (hashed, or in libssh's own form) and accepted.
 */
#include "kestrossh/HostKeyCheck.h"

#include "kestrossh/Log.h"
#include "kestrossh/SshHandles.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wendar::kestrossh {

namespace {

std::string hostLabel(const std::string& hostname, int port) {
    // A host on port 22 stays bare; another port gives e.g. "[host]:2222".
    return port == 22 ? hostname : "[" + hostname + "]:" + std::to_string(port);
}

std::string describeKey(ssh_session session) {
    ssh_key raw = nullptr;
    // Falls back to a fixed text, then to the key type alone, so a refusal message always has
    // something to show.
    if (ssh_get_server_publickey(session, &raw) != SSH_OK) {
        return "unknown key";
    }
    SshKeyPtr key(raw);
    unsigned char* rawHash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &rawHash, &length) != SSH_OK) {
        return ssh_key_type_to_char(ssh_key_type(key.get()));
    }
    SshHashPtr hash(rawHash);
    SshCharPtr fingerprint(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), length));
    std::string text = ssh_key_type_to_char(ssh_key_type(key.get()));
    if (fingerprint) {
        text += " key fingerprint ";
        text += fingerprint.get();
    }
    return text;
}

// "|1|<salt>|<HMAC-SHA1 of the host label>", the form OpenSSH writes when
// HashKnownHosts is set.
std::string hashedHostLabel(const std::string& label) {
    // A fresh random salt per entry makes two entries for the same host differ; if the generator
    // fails, the empty result makes the caller give up.
    unsigned char salt[20];
    if (RAND_bytes(salt, sizeof salt) != 1) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!HMAC(EVP_sha1(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(label.data()),
              label.size(), digest, &digestLength)) {
        return {};
    }
    auto base64 = [](const unsigned char* bytes, size_t length) {
        // Every 3 bytes, rounded up, become 4 characters: the 20-byte salt gives 4 × 7 = 28, and
        // the resize keeps the count EVP_EncodeBlock reports.
        std::string text(4 * ((length + 2) / 3), '\0');
        int written =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(length));
        text.resize(static_cast<size_t>(written));
        return text;
    };
    return "|1|" + base64(salt, sizeof salt) + "|" + base64(digest, digestLength);
}

// Appends a hashed entry for the server's key to file, creating its folder
// (0700) and the file (0600) when missing.
bool appendHashedEntry(ssh_session session, const std::string& file, const std::string& label) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK) {
        return false;
    }
    SshKeyPtr key(raw);
    char* rawBase64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &rawBase64) != SSH_OK) {
        return false;
    }
    SshCharPtr base64(rawBase64);
    std::string host = hashedHostLabel(label);
    if (host.empty()) {
        return false;
    }
    std::string line = host + " " + ssh_key_type_to_char(ssh_key_type(key.get())) + " " + base64.get() + "\n";
    std::string folder = file.substr(0, file.rfind('/'));
    // Only the last folder is made; a failing mkdir, e.g. because it exists, is ignored and open
    // decides.
    if (!folder.empty()) {
        ::mkdir(folder.c_str(), 0700);
    }
    // O_APPEND puts the line at the end even if another writer appended meanwhile; the 0600 mode
    // applies only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // Keep the new entry on a line of its own when the file lacks a final newline.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        // A second, read-only descriptor, since the append descriptor cannot read.
        int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        char last = '\n';
        if (reader >= 0) {
            // A failed read counts as ending in a newline, so nothing is inserted.
            if (::pread(reader, &last, 1, info.st_size - 1) != 1) {
                last = '\n';
            }
            ::close(reader);
        }
        if (last != '\n') {
            line.insert(line.begin(), '\n');
        }
    }
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
}

enum ssh_known_hosts_e checkOneFile(ssh_session session, const std::string& file) {
    // Both options name the one file so libssh consults nothing else for this answer.
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file.c_str());
    ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, file.c_str());
    return ssh_session_is_known_server(session);
}

} // namespace

HostKeyVerdict checkHostKey(ssh_session session, const HostKeySettings& settings, const std::string& hostname,
                            int port, const std::string& user) {
    // libssh itself would accept unknown hosts when a configuration said
    // "StrictHostKeyChecking no"; the decision is made here instead.
    int strict = 1;
    ssh_options_set(session, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);

    std::vector<std::string> files = settings.userKnownHostsFiles;
    files.insert(files.end(), settings.globalKnownHostsFiles.begin(), settings.globalKnownHostsFiles.end());

    bool found = false;
    bool changed = false;
    bool unreadable = false;
    auto note = [&](enum ssh_known_hosts_e state) {
        switch (state) {
        case SSH_KNOWN_HOSTS_OK:
            found = true;
            break;
        case SSH_KNOWN_HOSTS_CHANGED:
        // OTHER means the host is listed only with keys of other types; it counts as a changed
        // key.
        case SSH_KNOWN_HOSTS_OTHER:
            changed = true;
            break;
        case SSH_KNOWN_HOSTS_ERROR:
            unreadable = true;
            break;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            break;
        }
    };
    if (files.empty()) {
        note(ssh_session_is_known_server(session)); // libssh's own files
    } else {
        for (const auto& file : files) {
            note(checkOneFile(session, file));
        }
        // Back to the files that a new entry goes to.
        if (!settings.userKnownHostsFiles.empty()) {
            // These become the files that ssh_session_update_known_hosts writes to below.
            ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, settings.userKnownHostsFiles.front().c_str());
        }
        if (!settings.globalKnownHostsFiles.empty()) {
            ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS,
                            settings.globalKnownHostsFiles.front().c_str());
        }
    }

    std::string label = hostLabel(hostname, port);
    // A match in any file wins, even if another file holds a different key for the host.
    if (found) {
        return {true, {}};
    }
    if (changed) {
        logLine("refused the changed host key of " + label);
        return {false,
                "Host key verification failed: the host key of " + label + " has changed (" +
                    describeKey(session) +
                    "). Someone could be intercepting the connection, or the server's key was replaced. "
                    "If the change is expected, remove the old key with: ssh-keygen -R \"" +
                    label + "\""};
    }
    // Checked after a changed key, so an unreadable file never hides a known mismatch.
    if (unreadable) {
        return {false, "Host key verification failed: the known_hosts files of " + label + " cannot be read"};
    }
    if (settings.unknownHostKeys == HostKeySettings::Unknown::refuse) {
        logLine("refused the unknown host key of " + label);
        std::string command = "ssh ";
        if (port != 22) {
            command += "-p " + std::to_string(port) + " ";
        }
        command += user + "@" + hostname;
        return {false, "Host key verification failed: " + label + " is not a known host (" +
                           describeKey(session) +
                           "). Connect once with ssh to confirm its key, then try again: " + command};
    }
    bool added;
    // Hashing needs a user file to write to; without one, libssh's own writer adds the entry.
    if (settings.hashKnownHosts && !settings.userKnownHostsFiles.empty()) {
        added = appendHashedEntry(session, settings.userKnownHostsFiles.front(), label);
    } else {
        added = ssh_session_update_known_hosts(session) == SSH_OK;
    }
    if (added) {
        logLine("added the host key of " + label + " to the known hosts");
    } else {
        logLine("could not add the host key of " + label + " to the known hosts");
    }
    // Accepted even when the key could not be saved; only the log tells.
    return {true, {}};
}

} // namespace wendar::kestrossh
