#include "tests/shell/LoopbackUpdateFeed.h"

#include "app/shell/UpdateFeed.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <fstream>
#include <stdexcept>

namespace wendar::test {

namespace {

// A feed that loads: the application reads nothing of it, but only a loaded
// feed moves the heartbeat's ping dates on, as a real one would.
class FeedServer {
public:
    FeedServer() : folder_("wendar-feed-"), server_(writeFeed(folder_)) {}
    std::string address() const { return server_.url("appcast.xml"); }

private:
    static std::string writeFeed(const TemporaryDirectory& folder) {
        std::ofstream file(folder.file("appcast.xml"));
        file << "<?xml version=\"1.0\"?>\n<rss "
                "version=\"2.0\"><channel><title>Wendar</title></channel></rss>\n";
        if (!file.flush()) {
            throw std::runtime_error("cannot write the test feed in " + folder.path());
        }
        return folder.path();
    }

    TemporaryDirectory folder_;
    LoopbackHttpServer server_;
};

} // namespace

std::string loopbackUpdateFeedAddress() {
    static FeedServer server;
    return server.address();
}

} // namespace wendar::test

namespace wendar {

std::string UpdateFeed::defaultFeedEndpoint() {
    return test::loopbackUpdateFeedAddress();
}

} // namespace wendar
