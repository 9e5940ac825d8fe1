// intents.json records and the ".intent" exchange file. Both are read strictly
// by type (a value of the wrong type is an error, null counts as absent) so that
// a damaged file is reported instead of silently losing what it held.

#include "base/strings.h"
#include "tapline/intent/intent.h"
#include "tapline/video/image.h"

namespace tapline::intent {

using base::Error;
using base::Json;
using base::OrderedJson;

namespace {

// Typed access to one JSON object's members, naming the member that is wrong.
template <typename J>
class Fields {
 public:
  explicit Fields(const J& j) : j_(j) {}

  // Returns a pointer into the wrapped object, so it holds only while that object lives. On
  // nullptr the readers below return Ok and leave the output alone, which is how the defaults in
  // the structs survive a missing member.
  const J* get(const char* k) const {
    auto it = j_.find(k);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  base::Status text(const char* k, std::string* out) const {
    if (auto* v = get(k)) {
      if (!v->is_string()) return wrong(k, "a text");
      *out = v->template get<std::string>();
    }
    return base::Ok();
  }
  // Looks for the member before reading it, so an absent one stays unset while "" becomes a set
  // but empty text. The write side keeps the difference, since it tests the optional and not the
  // length.
  base::Status text(const char* k, std::optional<std::string>* out) const {
    if (get(k)) {
      std::string s;
      TRY_STATUS(text(k, &s));
      *out = s;
    }
    return base::Ok();
  }
  base::Status boolean(const char* k, bool* out) const {
    if (auto* v = get(k)) {
      if (!v->is_boolean()) return wrong(k, "true or false");
      *out = v->template get<bool>();
    }
    return base::Ok();
  }
  base::Status integer(const char* k, std::optional<long long>* out) const {
    if (auto* v = get(k)) {
      if (v->is_number_integer()) {
        *out = v->template get<long long>();
      } else if (v->is_number_unsigned()) {
        return wrong(k, "an integer that fits");
      } else {
        return wrong(k, "an integer");
      }
    }
    return base::Ok();
  }
  base::Status texts(const char* k, std::vector<std::string>* out) const {
    if (auto* v = get(k)) {
      if (!v->is_array()) return wrong(k, "a list of texts");
      for (const auto& e : *v) {
        if (!e.is_string()) return wrong(k, "a list of texts");
        out->push_back(e.template get<std::string>());
      }
    }
    return base::Ok();
  }
  // Copies the members out, so the list does not depend on the parsed document. One element that
  // is not an object fails the whole list; an absent member gives an empty one.
  base::Result<std::vector<J>> objects(const char* k) const {
    std::vector<J> out;
    if (auto* v = get(k)) {
      if (!v->is_array()) return wrong(k, "a list of objects");
      for (const auto& e : *v) {
        if (!e.is_object()) return wrong(k, "a list of objects");
        out.push_back(e);
      }
    }
    return out;
  }

 private:
  static Error wrong(const char* k, const char* what) {
    return Error(base::quote(k) + " is not " + what);
  }
  // A reference, not a copy: the JSON value must outlive its Fields.
  const J& j_;
};

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8. With the default
// handler dump would throw on them.
std::string dumpPretty(const OrderedJson& j) {
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

// Optional members are left out when empty or unset, and fromJson turns their absence back into
// the same defaults. Only id, name and prompt are written unconditionally.
OrderedJson toJson(const Intent& in) {
  OrderedJson j;
  j["id"] = in.id;
  j["name"] = in.name;
  j["prompt"] = in.prompt;
  if (in.icon) j["icon"] = *in.icon;
  if (!in.hints.empty()) j["hints"] = in.hints;
  if (!in.refRun.empty()) j["refRun"] = in.refRun;
  if (!in.steps.empty()) {
    auto steps = OrderedJson::array();
    for (const auto& s : in.steps) {
      OrderedJson o;
      // The action goes in as a text that itself holds JSON, not as a nested object, because
      // fromJson reads it with text().
      o["action"] = s.action;
      o["sure"] = s.sure;
      if (!s.frame.empty()) o["frame"] = s.frame;
      steps.push_back(std::move(o));
    }
    j["steps"] = std::move(steps);
  }
  if (!in.history.empty()) j["history"] = in.history;
  if (in.until) j["until"] = *in.until;
  if (in.maxLoops) j["maxLoops"] = *in.maxLoops;
  // Unknown members come last and never override one written above. They may therefore move to the
  // end on the first rewrite, but their values stay.
  for (const auto& [k, v] : in.extra.items())
    if (!j.contains(k)) j[k] = v;
  return j;
}

// Checks types only. Missing members are accepted, so {} gives an intent with an empty ID, and an
// ID of odd form passes too; code that builds paths from it has to go through frameFolder.
base::Result<Intent> fromJson(const OrderedJson& j) {
  if (!j.is_object()) return Error("an intent is not an object");
  Fields<OrderedJson> f(j);
  Intent in;
  TRY_STATUS(f.text("id", &in.id));
  TRY_STATUS(f.text("name", &in.name));
  TRY_STATUS(f.text("prompt", &in.prompt));
  TRY_STATUS(f.text("icon", &in.icon));
  TRY_STATUS(f.texts("hints", &in.hints));
  TRY_STATUS(f.text("refRun", &in.refRun));
  TRY(auto steps, f.objects("steps"));
  for (const auto& s : steps) {
    Fields<OrderedJson> sf(s);
    Step st;
    TRY_STATUS(sf.text("action", &st.action));
    TRY_STATUS(sf.boolean("sure", &st.sure));
    TRY_STATUS(sf.text("frame", &st.frame));
    in.steps.push_back(std::move(st));
  }
  TRY(in.history, f.objects("history"));
  TRY_STATUS(f.text("until", &in.until));
  TRY_STATUS(f.integer("maxLoops", &in.maxLoops));
  // Must name each member read above. One left out would also land in extra, and toJson would
  // bring its old value back after the field had been cleared.
  static const char* const kKnown[] = {"id",     "name",  "prompt",  "icon",  "hints",
                                       "refRun", "steps", "history", "until", "maxLoops"};
  for (const auto& [k, v] : j.items()) {
    bool known = false;
    for (const char* n : kKnown) known = known || k == n;
    if (!known) in.extra[k] = v;
  }
  return in;
}

bool isImage(std::string_view bytes) {
  return video::decodeImage(bytes).ok();
}

std::string Encode(const std::vector<Item>& items, const std::string& note) {
  OrderedJson file;
  file["format"] = kFormat;
  auto arr = OrderedJson::array();
  for (const auto& it : items) {
    OrderedJson o;
    if (!it.hints.empty()) o["hints"] = it.hints;
    if (it.icon) o["icon"] = *it.icon;
    o["name"] = it.name;
    o["prompt"] = it.prompt;
    if (!it.steps.empty()) {
      auto steps = OrderedJson::array();
      for (const auto& s : it.steps) {
        OrderedJson st;
        st["action"] = s.action;
        // Picture bytes are not valid UTF-8, so dumpPretty would alter them if they went in raw.
        // Base64 makes 4 characters of every 3 bytes: a 30,000 byte picture takes 40,000
        // characters.
        if (s.frame) st["frame"] = base::base64Encode(*s.frame);
        st["sure"] = s.sure;
        steps.push_back(std::move(st));
      }
      o["steps"] = std::move(steps);
    }
    if (it.until) o["until"] = *it.until;
    if (it.maxLoops) o["maxLoops"] = *it.maxLoops;
    arr.push_back(std::move(o));
  }
  file["intents"] = std::move(arr);
  if (!note.empty()) file["note"] = note;
  return dumpPretty(file);
}

// An action must parse by itself to an object: {"action":"tap"} passes, while "tap", [1] and
// broken text do not.
static bool isObjectText(const std::string& text) {
  auto j = base::parseJson(text);
  return j && j->is_object();
}

// Faults are handled on two levels. A member of the wrong type refuses the whole file; a value of
// the right type with unusable content costs only its picture, step or item. The result can thus
// be an empty list without an error.
base::Result<std::vector<Item>> Decode(std::string_view bytes) {
  static const Error notOurs("this isn't an Tapline intent file");
  // Comes before parsing, so an oversized file is never built up in memory as JSON.
  if (bytes.size() > kMaxFileBytes) return Error(kTooLarge);
  auto j = base::parseJson(bytes);
  if (!j || !j->is_object() || !j->contains("format") || !j->contains("intents")) return notOurs;
  const Json& format = (*j)["format"];
  if (!format.is_number_integer() && !format.is_number_unsigned()) return notOurs;
  // A newer app's file says so before its items are looked at: their shape may differ.
  if (!(format.is_number_integer() && format.get<long long>() == kFormat))
    return Error("this intent file needs a newer version of tapline");
  Fields<Json> file(*j);
  // Read only to check its type; the text is not handed on.
  std::string note;
  if (!file.text("note", &note).ok()) return notOurs;
  auto items = file.objects("intents");
  if (!items.ok()) return notOurs;
  std::vector<Item> out;
  for (const auto& raw : *items) {
    Fields<Json> f(raw);
    Item it;
    if (!f.texts("hints", &it.hints).ok() || !f.text("icon", &it.icon).ok() ||
        !f.text("name", &it.name).ok() || !f.text("prompt", &it.prompt).ok() ||
        !f.text("until", &it.until).ok() || !f.integer("maxLoops", &it.maxLoops).ok())
      return notOurs;
    auto steps = f.objects("steps");
    if (!steps.ok()) return notOurs;
    for (const auto& s : *steps) {
      Fields<Json> sf(s);
      FileStep st;
      std::optional<std::string> frame;
      if (!sf.text("action", &st.action).ok() || !sf.text("frame", &frame).ok() ||
          !sf.boolean("sure", &st.sure).ok())
        return notOurs;
      // Drops this step and keeps the rest. Import numbers frames by position in the remaining
      // list, so a dropped step leaves no gap.
      if (!isObjectText(st.action)) continue;
      if (frame) {
        // Bad base64 or bytes that do not decode as a picture leave the frame unset, and the step
        // is still kept below.
        auto pic = base::base64Decode(*frame);
        if (pic && isImage(*pic)) st.frame = std::move(*pic);
      }
      it.steps.push_back(std::move(st));
    }
    // Trimming has to come before the empty test, so that a prompt of nothing but spaces drops its
    // item. An empty name is let through, because Import makes one from the prompt.
    it.name = base::trimSpace(it.name);
    it.prompt = base::trimSpace(it.prompt);
    if (it.prompt.empty()) continue;
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace tapline::intent
