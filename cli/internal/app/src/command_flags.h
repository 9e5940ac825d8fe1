#pragma once
// The flags of each command that takes more than --device. The run function and
// the command table both reach them here, so the help can be checked against them.

#include "base/flags.h"

namespace tapline::app {

void screenshotFlags(base::FlagSet& fs);
void screencaptureFlags(base::FlagSet& fs);
void ioFlags(base::FlagSet& fs);
void intentFlags(base::FlagSet& fs);
void memoryFlags(base::FlagSet& fs);
void reportFlags(base::FlagSet& fs);
void upgradeFlags(base::FlagSet& fs);
void logsFlags(base::FlagSet& fs);
void daemonFlags(base::FlagSet& fs);

}  // namespace tapline::app
