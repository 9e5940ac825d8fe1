/*
 * Keeps the list of heard items and words it as a report. Begin opens an item, SetEnd and Finish
 * fill it in by its start time in either order, and Items returns a copy after dropping old ones.
 * The public methods take mu_, while prune and find expect it to be held already. Block works on
 * such a copy and needs no lock.
 */
#include <cstdio>

#include "base/strings.h"
#include "tapline/audio/audio.h"

namespace tapline::audio {

void Recent::Begin(Time t) {
  std::lock_guard lock(mu_);
  prune(t);
  if (!items_.empty() && !items_.back().ended()) return;
  items_.push_back(Heard{.Start = t});
}

void Recent::SetEnd(Time start, Time end) {
  std::lock_guard lock(mu_);
  // An item already pruned, or one Begin did not add, isn't found, and the call does nothing.
  if (auto* h = find(start)) h->End = end;
}

void Recent::Finish(Time start, std::string text) {
  std::lock_guard lock(mu_);
  if (auto* h = find(start)) {
    h->Text = std::move(text);
    h->Final = true;
  }
}

void Recent::Add(Heard h) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(h));
}

std::vector<Heard> Recent::Items(Time now) {
  std::lock_guard lock(mu_);
  prune(now);
  return items_;
}

void Recent::prune(Time now) {
  size_t drop = 0;
  // Stops at the first item that is still open or recent, so older ones behind it stay for now.
  while (drop < items_.size() && items_[drop].ended() && now - items_[drop].End > kKeepHeard)
    drop++;
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(drop));
}

Heard* Recent::find(Time start) {
  for (auto& h : items_)
    if (h.Start == start) return &h;
  return nullptr;
}

namespace {

// Whole seconds, halves away from zero.
long long wholeSeconds(Time::duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  constexpr long long kSecond = 1'000'000'000, kHalf = kSecond / 2;
  return ns < 0 ? -((-ns + kHalf) / kSecond) : (ns + kHalf) / kSecond;
}

// At most limit bytes, never ending inside a UTF-8 sequence.
std::string_view cutText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte left out. If a three-byte character starts at 399, s[400] is a
  // continuation byte, so n steps back to 399 and the whole character goes.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

std::string when(Time now, const Heard& h) {
  char buf[64];
  if (!h.ended())
    std::snprintf(buf, sizeof buf, "now, %lld s so far", wholeSeconds(now - h.Start));
  else if (h.Start == h.End)
    std::snprintf(buf, sizeof buf, "%lld s ago", wholeSeconds(now - h.End));
  else
    std::snprintf(buf, sizeof buf, "%lld s ago, %lld s long", wholeSeconds(now - h.End),
                  wholeSeconds(h.End - h.Start));
  return buf;
}

std::string what(const Heard& h) {
  if (!h.Text.empty()) return base::quote(cutText(h.Text, kMaxQuoted));
  return h.Final ? "(sound, no words recognized)" : "(sound, still transcribing)";
}

}  // namespace

std::string Block(Time now, const std::vector<Heard>& items, std::string_view source) {
  std::vector<std::string> lines;
  for (const auto& h : items) {
    // An open item counts as ending now, so it passes the window however long ago it began.
    Time end = h.ended() ? h.End : now;
    if (now - end > kBlockWindow) continue;
    lines.push_back("- " + when(now, h) + ": " + what(h));
  }
  if (lines.empty()) return "";
  auto window = std::chrono::duration_cast<std::chrono::seconds>(kBlockWindow).count();
  return "Heard (phone audio, last " + std::to_string(window) + " s; " + std::string(source) +
         "):\n" + base::join(lines, "\n");
}

}  // namespace tapline::audio
