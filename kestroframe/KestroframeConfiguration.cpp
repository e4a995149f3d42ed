/*
 * Defines the service name, empty until set, and an empty warm-up.
 */
#include "kestroframe/KestroframeConfiguration.h"

namespace wendar {

std::string KestroframeConfiguration::processesXPCServiceName;

void KestroframeConfiguration::warmupXPCConnections() {}

} // namespace wendar
