/*
 * Supplies the update feed's default endpoint as one fixed address.
 */
#include "app/shell/UpdateFeed.h"

namespace wendar {

std::string UpdateFeed::defaultFeedEndpoint() {
    return "https://updates.wendar.dev/appcast.xml";
}

} // namespace wendar
