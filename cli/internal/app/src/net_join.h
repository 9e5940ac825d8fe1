#pragma once
// The interactive form of "net join": asks for the network, sends it to the board
// over Bluetooth and follows the link until it runs over Wi-Fi.

#include <chrono>
#include <string>

#include "tapline/app/app.h"

namespace tapline::app {

struct NetJoinTimes {
  std::chrono::milliseconds moveLimit{45000};     // for the link to move to Wi-Fi
  std::chrono::milliseconds mirrorLimit{120000};  // for Screen Mirroring to start
  std::chrono::milliseconds pollEvery{2000};
};

int runNetJoin(App& a, const std::string& device, const NetJoinTimes& times = {});

}  // namespace tapline::app
