#pragma once
// The request and reply records of the daemon socket: one JSON request line per
// connection, answered by one JSON reply line (or a header line and a stream).

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tapline::daemon {

struct Request {
  std::string cmd;
  std::string device;
  std::vector<double> pts;
  std::string text;
  long long ms = 0;
  std::string format;
  long long quality = 0;
  double scale = 0;
  long long max_size = 0;
  bool aim = false;
  bool strict = false;
  long long count = 0;
  // The client reads progress lines before the reply (only "text" sends any).
  bool progress = false;

  // One JSON object; every key but "cmd" left out when empty, zero or false.
  std::string Encode() const;
  // Fails on JSON that is not an object or whose keys have the wrong types.
  static base::Result<Request> Decode(std::string_view json);
};

struct Response {
  std::string status;  // "ok" or "error"
  // Kept in the order built: map-like results come from base::Json (sorted keys),
  // records with a fixed key order are built as OrderedJson.
  std::optional<base::OrderedJson> data;
  std::string error;

  static Response Ok(base::OrderedJson data = nullptr);
  static Response Fail(std::string error);

  // One JSON object without newline; "data" and "error" left out when empty.
  std::string Encode() const;
  static base::Result<Response> Decode(std::string_view json);
};

// How far a request has come, sent as a line of its own before the reply when
// the request asked for progress: {"progress":{"done":N,"total":M}}. It has no
// "status", which tells it apart from the reply.
struct Progress {
  long long done = 0;
  long long total = 0;

  std::string Encode() const;
  // None when the line is not a progress line (the reply, for one).
  static std::optional<Progress> Decode(std::string_view line);
};

// Length of the first complete JSON object at the start of buf (after white
// space), 0 while it is incomplete, or an error when buf cannot begin one.
base::Result<size_t> objectLength(std::string_view buf);

// objectLength for a buffer that grows: each scan goes on from where the last
// one stopped, so reading a large request is not quadratic.
class ObjectEnd {
 public:
  base::Result<size_t> scan(std::string_view buf);

 private:
  size_t at_ = 0;
  int depth_ = 0;
  bool started_ = false, inString_ = false, escaped_ = false;
};

}  // namespace tapline::daemon
