/*
 * Hashes a hosted web app from all five fields, seeded by the backend identifier.
 */
#include "app/session/BrowserSessionHostedWebApp.h"

#include "platform/values/Hashing.h"

size_t std::hash<wendar::BrowserSessionHostedWebApp>::operator()(
    const wendar::BrowserSessionHostedWebApp& app) const noexcept {
    size_t seed = std::hash<std::string>()(app.backendIdentifier);
    wendar::hashCombineValue(seed, app.port);
    wendar::hashCombineValue(seed, app.name);
    // The icon counts by its content, and an absent icon contributes 0.
    wendar::hashCombine(seed, app.iconData ? wendar::hashBytes(*app.iconData) : 0);
    wendar::hashCombineValue(seed, app.endpoint);
    return seed;
}
