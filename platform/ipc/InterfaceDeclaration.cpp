/*
 * Turns declared services into D-Bus terms: method names from selectors, wire signatures from
 * declared ones, object paths from bus names, and the introspection XML that a host hands to
 * GDBus. Declarations hold their interfaces and methods by pointer, and findMethod and
 * introspectionXml walk those pointers in declaration order. No derived name is stored; each one
 * is recomputed from the selector or protocol name whenever it is asked for.
 */
#include "platform/ipc/InterfaceDeclaration.h"

#include "platform/values/AsciiText.h"

namespace wendar::ipc {

namespace {

constexpr std::string_view interfacePrefix = "dev.zorvane.";

// Joins the declared signatures inside one pair of parentheses in their declared, not wire, form:
// arguments "s" and "ms" give "(sms)", and no arguments give "()".
std::string tupleSignature(const std::vector<ArgumentDeclaration>& arguments) {
    std::string signature = "(";
    for (const auto& argument : arguments) {
        signature += argument.signature;
    }
    return signature + ")";
}

// Each argument is written with its wire type, so an optional "ms" appears as "as" in the XML, as
// it travels on the bus.
void appendArguments(std::string& xml, const std::vector<ArgumentDeclaration>& arguments, const char* direction) {
    for (const auto& argument : arguments) {
        xml += "      <arg name=\"" + argument.name + "\" type=\"" + dbusSignature(argument.signature) + "\" direction=\"" +
               direction + "\"/>\n";
    }
}

} // namespace

std::string dbusMethodName(std::string_view selector) {
    // Without a colon, find returns npos and substr keeps the whole selector.
    std::string_view firstPart = selector.substr(0, selector.find(':'));
    // Only the first "With" counts: "pingWith:" becomes "ping" before capitalising, while a
    // selector without "With" keeps its whole first part.
    auto with = firstPart.find("With");
    if (with != std::string_view::npos) {
        firstPart = firstPart.substr(0, with);
    }
    std::string name(firstPart);
    // Both ends must make the same name whatever their locales.
    if (!name.empty()) {
        name[0] = asciiUppercase(name[0]);
    }
    return name;
}

std::string dbusSignature(std::string_view declared) {
    std::string signature(declared);
    // Every 'm' in the string is replaced, wherever it stands, so "a{sms}" becomes "a{sas}".
    for (char& c : signature) {
        if (c == 'm') {
            c = 'a';
        }
    }
    return signature;
}

std::string objectPathForService(std::string_view serviceName) {
    std::string path = "/";
    for (char c : serviceName) {
        path += c == '.' ? '/' : c;
    }
    return path;
}

std::string MethodDeclaration::name() const { return dbusMethodName(selector); }
std::string MethodDeclaration::argumentsSignature() const { return tupleSignature(arguments); }
std::string MethodDeclaration::replySignature() const { return tupleSignature(reply); }

std::string InterfaceDeclaration::interfaceName() const { return std::string(interfacePrefix) + protocolName; }

// A linear search over the derived names; if two selectors map to the same name, the first one
// declared is returned.
const MethodDeclaration* InterfaceDeclaration::findMethod(std::string_view dbusName) const {
    for (const auto* method : methods) {
        if (method->name() == dbusName) {
            return method;
        }
    }
    return nullptr;
}

std::string ServiceDeclaration::objectPath() const { return objectPathForService(serviceName); }

std::string ServiceDeclaration::introspectionXml() const {
    std::string xml = "<node>\n";
    for (const auto* interface : interfaces) {
        xml += "  <interface name=\"" + interface->interfaceName() + "\">\n";
        for (const auto* method : interface->methods) {
            xml += "    <method name=\"" + method->name() + "\">\n";
            appendArguments(xml, method->arguments, "in");
            appendArguments(xml, method->reply, "out");
            xml += "    </method>\n";
        }
        xml += "  </interface>\n";
    }
    return xml + "</node>\n";
}

} // namespace wendar::ipc
