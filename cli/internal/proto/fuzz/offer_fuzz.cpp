// The screen offer as the board relays it: arbitrary "heard" replies, and arbitrary
// text inside a well-formed reply. Whatever parses must be what the offer line
// says: at least one non-empty address, and a line rebuilt from it parses to the
// same offer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "tapline/proto/screen.h"

namespace {

using tapline::proto::Offer;

void check(const Offer& o) {
  if (o.addrs.empty()) std::abort();
  std::string line(tapline::proto::kOfferPrefix);
  for (size_t i = 0; i < o.addrs.size(); i++) {
    if (o.addrs[i].empty()) std::abort();
    for (char c : o.addrs[i])
      if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') std::abort();
    line += (i ? "," : "") + o.addrs[i];
  }
  line += " " + tapline::proto::hexOf(o.key);
  auto again = tapline::proto::ParseOffer(line);
  if (!again || again->addrs != o.addrs || again->key != o.key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto o = tapline::proto::FindOffer(in)) check(*o);
  // The same bytes as the text of a line, after another line without an offer.
  base::Json lines = base::Json::array();
  lines.push_back({{"t", "heard: hello"}});
  lines.push_back({{"ago", 0}, {"t", std::string(in)}});
  std::string reply;
  try {
    reply = base::Json{{"app", 1}, {"lines", lines}}.dump();
  } catch (const std::exception&) {
    return 0;  // not UTF-8: the board's JSON cannot carry it
  }
  auto o = tapline::proto::FindOffer(reply);
  auto direct = tapline::proto::ParseOffer(in);
  if (o.has_value() != direct.has_value()) std::abort();
  if (o) check(*o);
  return 0;
}
