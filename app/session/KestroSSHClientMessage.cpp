/*
 * Encodes client messages for the KestroSSH socket. Each message is a type byte from type(), then
 * the fields of whichever variant alternative is held, appended by the appendFields overload that
 * std::visit picks. The field order in each overload is the wire format and has to match the
 * decoder on the other side. caseName gives the alternative's name for logs.
 */
#include "app/session/KestroSSHClientMessage.h"

#include "app/session/KestroSSHMessageBytes.h"

#include <iterator>

namespace wendar {

namespace {

using M = KestroSSHClientMessage;

void appendFields(KestroSSHMessageWriter& w, const M::SetupPortForward& m) {
    w.appendU32(m.requestId);
    w.appendI32(m.desiredLocalPort);
    w.appendString(m.host);
    w.appendI32(m.port);
}
void appendFields(KestroSSHMessageWriter& w, const M::StopPortForward& m) {
    w.appendU32(m.requestId);
    w.appendI32(m.localPort);
}
void appendFields(KestroSSHMessageWriter& w, const M::Disconnect& m) {
    w.appendU32(m.requestId);
}
// Public key and passphrase are optional, each with a presence byte; the private key is always
// sent as counted data.
void appendFields(KestroSSHMessageWriter& w, const M::InitialPrivateKey& m) {
    w.appendU32(m.requestId);
    w.appendString(m.hostname);
    w.appendOptionalString(m.username);
    w.appendI32(m.port);
    w.appendOptionalData(m.publicKey);
    w.appendData(m.privateKey);
    w.appendOptionalString(m.passphrase);
}
void appendFields(KestroSSHMessageWriter& w, const M::InitialPassword& m) {
    w.appendU32(m.requestId);
    w.appendString(m.hostname);
    w.appendOptionalString(m.username);
    w.appendI32(m.port);
    w.appendString(m.password);
}
void appendFields(KestroSSHMessageWriter& w, const M::PassphraseResponse& m) {
    w.appendU32(m.requestId);
    w.appendOptionalString(m.passphrase);
}
// Carries only the agent's bytes, with no request id.
void appendFields(KestroSSHMessageWriter& w, const M::KestroAgentData& m) {
    w.appendData(m.bytes);
}
void appendFields(KestroSSHMessageWriter& w, const M::ExecuteCommand& m) {
    w.appendU32(m.requestId);
    w.appendString(m.command);
    w.appendOptionalData(m.stdin);
}
void appendFields(KestroSSHMessageWriter& w, const M::ConnectKestroAgent& m) {
    w.appendU32(m.requestId);
    w.appendString(m.path);
}
// Terminate is the type byte alone.
void appendFields(KestroSSHMessageWriter&, const M::Terminate&) {}

} // namespace

std::vector<uint8_t> KestroSSHClientMessage::encode() const {
    KestroSSHMessageWriter writer(type());
    std::visit([&](const auto& message) { appendFields(writer, message); }, value);
    // Any writer exception, such as one for a string over 65535 bytes, propagates and no bytes are
    // returned.
    return std::move(writer).take();
}

const char* KestroSSHClientMessage::caseName() const {
    static constexpr const char* names[] = {"setupPortForward",   "stopPortForward",  "disconnect",
                                            "initialPrivateKey",  "initialPassword",  "passphraseResponse",
                                            "kestroAgentData",    "executeCommand",   "connectKestroAgent",
                                            "terminate"};
    // Guards the count only; the names must also follow the variant's alternative order, since the
    // held index selects the name.
    static_assert(std::size(names) == std::variant_size_v<Value>);
    return names[value.index()];
}

} // namespace wendar
