#pragma once
// Ports for programs started by tests, so that tests running side by side do not
// meet on a fixed one.

namespace testsupport {

// A loopback TCP port nobody listens on right now, or 0 when none could be had.
// Another program may take it before the caller does; good enough for tests.
int freeLoopbackPort();

}  // namespace testsupport
