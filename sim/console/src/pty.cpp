/*
 * Opens a pty pair, puts the slave in raw mode and hands out its path while holding both ends. The
 * master must be granted and unlocked before the slave can be opened by name.
 */
#include "sim/console/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace sim::console {

base::Result<std::unique_ptr<Pty>> Pty::open() {
  std::unique_ptr<Pty> pty(new Pty);
  pty->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // An early return destroys pty, whose destructor closes the descriptors opened so far.
  if (pty->master_ < 0) return base::Error("open pty: " + base::errnoText(errno));
  char name[128];
  if (::grantpt(pty->master_) != 0 || ::unlockpt(pty->master_) != 0 ||
      ::ptsname_r(pty->master_, name, sizeof name) != 0)
    return base::Error("set up pty: " + base::errnoText(errno));
  pty->path_ = name;
  pty->slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->slave_ < 0) return base::Error("open pty slave: " + base::errnoText(errno));
  // Binary-clean in both directions: no echo, no line editing, no CR/LF rewriting.
  termios tio{};
  tcgetattr(pty->slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(pty->slave_, TCSANOW, &tio);
  return pty;
}

void Pty::hang_up() {
  if (master_ >= 0) ::close(master_);
  // With -1 stored, the destructor running after hang_up does not close a descriptor number that
  // has since been reused.
  master_ = -1;
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

Pty::~Pty() { hang_up(); }

}  // namespace sim::console
