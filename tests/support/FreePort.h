#pragma once

namespace wendar::test {

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may take
// it before the caller binds it: a server started on it should retry with a
// new port when binding fails.
int freeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool loopbackPortAccepts(int port);

} // namespace wendar::test
