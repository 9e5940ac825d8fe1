#pragma once
// One board as the request handlers see it: its commands, its phone's screen and
// pointer, and the times of the last action and screenshot. Opening, pairing,
// sessions, readers and the moves between links stay behind this face (Conn).

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "tapline/pointer/pointer.h"
#include "tapline/video/frame_state.h"

namespace tapline::board {

class Hearing;
class WifiLink;

class Board {
 public:
  Board(std::string id, std::string name) : ID(std::move(id)), Name(std::move(name)) {}
  virtual ~Board() = default;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const std::string ID;    // 12 lowercase hex digits
  const std::string Name;  // advertised name at first connection

  // "ble", "wifi", or empty when not connected.
  virtual std::string Via() = 0;
  // Copy of the merged status and milliseconds since it last changed (-1: never).
  virtual std::pair<base::Json, long long> Status() = 0;

  // One command and its reply: the result text after "ok", or the board's error.
  virtual base::Result<std::string> Send(const base::Context& ctx, const std::string& command) = 0;
  // Send in two steps. Ask: the board's reply as it came ("ok ...", "err ..."),
  // or why none came (the link, the deadline): an error of Ask is never the board's.
  virtual base::Result<std::string> Ask(const base::Context& ctx, const std::string& command) = 0;
  // readReply: the result text after "ok", or the board's error.
  virtual base::Result<std::string> readReply(const std::string& reply) = 0;

  // The phone's screen: frames, their times and the live viewers.
  virtual video::FrameState& frames() = 0;
  // The phone screen in pixels: the latest frame's, else the board status "w"
  // and "h", else an error asking for a screenshot first.
  virtual base::Result<pointer::Size> size() = 0;
  // The phone is an Android one, and the state of its screen share (a live share with a frame).
  virtual bool android() = 0;
  virtual base::Status phoneState(const base::Context& ctx) = 0;

  // When a phone action or calibration last touched the phone, and when a
  // screenshot last looked at it: a screenshot after an action waits for the
  // screen to respond, once.
  virtual std::chrono::system_clock::time_point lastAction() = 0;
  virtual std::chrono::system_clock::time_point lastShot() = 0;
  virtual void noteAction() = 0;  // lastAction = now
  virtual void noteShot() = 0;    // lastShot = now

  // The pointer model for the phone now mirroring, saved in the agent home.
  virtual std::shared_ptr<pointer::Pointer> pointer(const std::string& home) = 0;
  // A raw command went to the board: the pointer's position is no longer known.
  virtual void forgetPointer() = 0;
  // The board's commands as the pointer model sends them (key commands paced).
  virtual std::shared_ptr<pointer::Device> device() = 0;

  // The Wi-Fi manager (none in bare tests), and a new link preference for it:
  // "auto" or "ble"; "ble" moves back at once.
  virtual std::shared_ptr<WifiLink> wifi() = 0;
  virtual void preferLink(const std::string& mode) = 0;
  // What the phone played, when this computer transcribes it; none in bare tests.
  virtual std::shared_ptr<Hearing> hearing() = 0;
};

}  // namespace tapline::board
