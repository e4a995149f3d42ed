/*
 * Turns the socket's request lines into request structs and the reply structs into JSON text. Both
 * decoders go through parseObject, which accepts only a JSON object, and requiredString, which
 * rejects a missing or non-string key. Every failure becomes ExternalContentDecodingError, with a
 * message naming the key where there is one. The encoders write success first, then only those
 * optional fields that hold a value.
 */
#include "app/shell/ExternalContentMessages.h"

#include <nlohmann/json.hpp>

namespace wendar {

namespace {

nlohmann::json parseObject(std::string_view text) {
    // With no callback and exceptions off, bad input gives a discarded value instead of a throw,
    // so it can be reported as ExternalContentDecodingError.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        throw ExternalContentDecodingError("The data is not valid JSON.");
    }
    if (!json.is_object()) {
        throw ExternalContentDecodingError("Expected a JSON object.");
    }
    return json;
}

std::string requiredString(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) {
        throw ExternalContentDecodingError(std::string("No value associated with key \"") + key + "\".");
    }
    if (!found->is_string()) {
        throw ExternalContentDecodingError(std::string("Expected a string for key \"") + key + "\".");
    }
    return found->get<std::string>();
}

} // namespace

ExternalContentRequest ExternalContentRequest::decode(std::string_view text) {
    nlohmann::json json = parseObject(text);
    ExternalContentRequest request;
    request.hostname = requiredString(json, "hostname");
    request.url = requiredString(json, "url");
    // An absent key and an explicit null both leave localBundlePath empty; any other type that is
    // not a string fails.
    if (auto found = json.find("localBundlePath"); found != json.end() && !found->is_null()) {
        if (!found->is_string()) {
            throw ExternalContentDecodingError("Expected a string for key \"localBundlePath\".");
        }
        request.localBundlePath = found->get<std::string>();
    }
    return request;
}

ExternalContentPluginSocketRequest ExternalContentPluginSocketRequest::decode(std::string_view text) {
    return {requiredString(parseObject(text), "connectionId")};
}

std::string ExternalContentResponse::encode() const {
    // ordered_json keeps insertion order, so success is always the first key of the reply.
    nlohmann::ordered_json json;
    json["success"] = success;
    if (errorMessage) {
        json["errorMessage"] = *errorMessage;
    }
    if (networkProxyPort) {
        json["networkProxyPort"] = *networkProxyPort;
    }
    if (connectionId) {
        json["connectionId"] = *connectionId;
    }
    // Indent -1 gives one compact line. ensure_ascii false keeps non-ASCII text as UTF-8, and
    // replace turns invalid UTF-8 into U+FFFD instead of throwing.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ExternalContentPluginSocketResponse::encode() const {
    nlohmann::ordered_json json;
    json["success"] = success;
    if (errorMessage) {
        json["errorMessage"] = *errorMessage;
    }
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace wendar
