#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendar::ipc {

// One argument or reply value of a method: a name for introspection and its
// type signature in GVariant notation ("s", "ms", "a{sv}", "h", ...). "m"
// marks an optional value; D-Bus has no such type, so on the wire it is an
// array of zero or one element ("ms" travels as "as").
struct ArgumentDeclaration {
    std::string name;
    std::string signature;
};

// A method of a service interface, declared once and used by the service
// (to export it) and by callers (to call it). It is named after its
// Objective-C style selector; the D-Bus method name is the selector's first
// part up to "With", capitalised: "pingWith:" is Ping,
// "getSSHConfigWithHost:with:" is GetSSHConfig.
//
// A method's error travels as a D-Bus error (IpcError), never as a reply
// value, so a reply lists only the values of a successful answer.
struct MethodDeclaration {
    std::string selector;
    std::vector<ArgumentDeclaration> arguments;
    std::vector<ArgumentDeclaration> reply;

    std::string name() const;
    // "(s)" and "(ms)": the declared tuple types of a call and of its reply.
    std::string argumentsSignature() const;
    std::string replySignature() const;

    bool operator==(const MethodDeclaration& other) const { return selector == other.selector; }
};

// A protocol: its D-Bus interface name is "dev.zorvane." + protocolName.
// Methods are referenced, not copied: they are declared as constants that
// live as long as the program.
struct InterfaceDeclaration {
    std::string protocolName;
    std::vector<const MethodDeclaration*> methods;

    std::string interfaceName() const;
    const MethodDeclaration* findMethod(std::string_view dbusName) const;
};

// What a service exports under its bus name: one object with one or more
// interfaces.
struct ServiceDeclaration {
    std::string serviceName;
    std::vector<const InterfaceDeclaration*> interfaces;

    // "dev.zorvane.KestroProcesses" lives at "/dev/zorvane/KestroProcesses".
    std::string objectPath() const;
    // D-Bus introspection XML of the object's interfaces.
    std::string introspectionXml() const;
};

std::string dbusMethodName(std::string_view selector);
// The wire form of a declared signature ("ms" -> "as").
std::string dbusSignature(std::string_view declared);
std::string objectPathForService(std::string_view serviceName);

} // namespace wendar::ipc
