// A stand-in for the processes service for WebappRepositoryReaderTest: it
// answers a web-app database read with one definition that decodes and two
// that do not, as a service of another version might.

#include "platform/ipc/ServiceHost.h"
#include "shared/CombinedKestroProcessesProtocol.h"
#include "shared/KestroProcessesProtocol.h"
#include "shared/RepositoryWebappDefinition.h"

#include <memory>

using namespace wendar;

namespace {

class BrokenCatalogue : public ipc::ExportedObject {
public:
    void handleCall(const ipc::MethodDeclaration& method, ipc::Values, ipc::Reply reply) override {
        if (method == KestroProcessesProtocol::getWebappDefinitions) {
            RepositoryWebappDefinition good{"good", "Good", "", "1", "good.tar", "run", {}, Date()};
            ipc::Dictionary noDate = RepositoryWebappDefinition{"no-date\nForged: line", "X", "", "1", "x.tar",
                                                                "run", {}, Date()}
                                         .dictionary();
            noDate.erase("addedAt");
            ipc::Dictionary numberIdentifier = good.dictionary();
            numberIdentifier["identifier"] = ipc::Value(std::int32_t(7));
            reply.send({ipc::Value(ipc::Array{ipc::Value(good.dictionary()), ipc::Value(std::move(noDate)),
                                              ipc::Value(std::move(numberIdentifier))})});
        } else {
            reply.send();
        }
    }
};

} // namespace

int main() {
    ipc::ServiceHost host(CombinedKestroProcessesProtocol::service,
                          [](const ipc::Peer&) { return std::make_shared<BrokenCatalogue>(); });
    return host.run();
}
