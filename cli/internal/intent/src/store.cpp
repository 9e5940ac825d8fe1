// The intent store. Every change loads intents.json, builds the new list and
// replaces the file in one rename; reference screens are written before the list
// that names them and removed only after it no longer does.

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "tapline/intent/intent.h"

namespace tapline::intent {

using base::Error;
namespace fs = std::filesystem;

static std::string storePath(const std::string& home) {
  return base::joinPath(home, kStoreFile);
}

// A name that stays inside its folder: no separators, no "..", not hidden.
static bool plainName(std::string_view s) {
  return !s.empty() && s[0] != '.' && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

// IDs are read from intents.json unchecked, and the result is also handed to removeFolder. An ID
// such as "../runs" must therefore give "" and not a path outside the frames folder.
std::string frameFolder(const std::string& home, const std::string& id) {
  if (!plainName(id)) return "";
  return base::joinPath(base::joinPath(home, kFramesFolder), id);
}

std::string FramePath(const std::string& home, const std::string& id, const Step& step) {
  // The frame name comes from the store as well and is tested separately from the ID. The ".."
  // test matches anywhere, so "a..b.jpg" is refused too, and ItemOf then exports the step without
  // a screen.
  if (step.frame.empty() || step.frame.find('/') != std::string::npos ||
      step.frame.find('\\') != std::string::npos || step.frame.find("..") != std::string::npos)
    return "";
  std::string folder = frameFolder(home, id);
  return folder.empty() ? "" : base::joinPath(folder, step.frame);
}

static void removeFolder(const std::string& folder) {
  // Lets callers pass on the "" that frameFolder gives for an unusable ID, or a staging path that
  // was never set. Errors go into ec and are dropped; a folder that does not exist is not one.
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

base::Result<std::vector<Intent>> parseStore(std::string_view text) {
  std::string why;
  auto parsed = base::parseOrderedJson(text, &why);
  if (!parsed) return Error(std::string(kStoreFile) + ": " + why);
  const base::OrderedJson& j = *parsed;
  std::vector<Intent> out;
  // A file holding just null reads as an empty store.
  if (j.is_null()) return out;
  if (!j.is_array()) return Error(std::string(kStoreFile) + ": not a list of intents");
  // One bad intent fails the whole read. A shortened list would be written back by the next Put
  // and lose that intent for good. The position in the message counts from 1, so a bad j[2] is
  // reported as intent 3.
  for (size_t i = 0; i < j.size(); i++) {
    auto in = fromJson(j[i]);
    if (!in.ok())
      return in.error().wrap(std::string(kStoreFile) + ": intent " + std::to_string(i + 1));
    out.push_back(std::move(*in));
  }
  return out;
}

std::string encodeStore(const std::vector<Intent>& intents) {
  auto arr = base::OrderedJson::array();
  for (const auto& in : intents) arr.push_back(toJson(in));
  // Unlike the exchange file, the store text is passed through escapeHtml. It must still parse to
  // the same intents, as parseStore reads it back without a step that undoes this.
  return base::escapeHtml(arr.dump(2, ' ', false, base::OrderedJson::error_handler_t::replace));
}

base::Result<std::vector<Intent>> Load(const std::string& home) {
  std::string path = storePath(home);
  if (!base::fileExists(path)) return std::vector<Intent>{};
  auto text = base::readFile(path);
  // A file that is there but cannot be read must not count as empty: Save would then replace it
  // with a list of one intent.
  if (!text.ok()) return text.error().wrap(kStoreFile);
  return parseStore(*text);
}

// Writes the list as given, without merging, so callers must pass every intent that is to remain.
// The folder is made first because home may not exist before the first save.
base::Status Put(const std::string& home, const std::vector<Intent>& intents) {
  std::string path = storePath(home);
  TRY_STATUS(base::makeDirs(home, 0700));
  return base::writeFileVia(path, path + ".tmp", encodeStore(intents), 0600);
}

base::Result<std::string> NewID() {
  unsigned char b[16];
  TRY_STATUS(base::secureRandom(b, sizeof b));
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, 10. For example 0xAB turns into 0x4B and 0xFF into 0xBF; the other 122 bits stay
  // random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = base::hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string key(std::string_view name, std::string_view prompt) {
  // The separator keeps the border between the two parts: without it "ab" with "c" and "a" with
  // "bc" would give the same key.
  return base::toLower(name) + "\x1f" + base::toLower(prompt);
}

base::Result<size_t> Find(const std::vector<Intent>& intents, std::string_view nameOrID) {
  std::string want = base::trimSpace(nameOrID);
  std::string lowered = base::toLower(want);
  // All IDs are tried before any name, so an intent named like another one's ID cannot hide it.
  for (size_t i = 0; i < intents.size(); i++)
    if (base::toLower(intents[i].id) == lowered) return i;
  // Import compares name and prompt together, so two intents may share a name. Collecting all
  // matches lets an ambiguous name be refused instead of picking one, which matters because Delete
  // acts on the answer.
  std::vector<size_t> named;
  for (size_t i = 0; i < intents.size(); i++)
    if (base::toLower(intents[i].name) == lowered) named.push_back(i);
  if (named.size() == 1) return named[0];
  if (named.size() > 1)
    return Error("several intents are named " + base::quote(want) + ": use the id");
  return Error("no intent " + base::quote(want) + " (see tapline intent list)");
}

static bool replayable(const base::Json& action) {
  static const std::set<std::string> kReplayable = {"tap",  "swipe", "type", "home",
                                                    "back", "key",   "wait"};
  auto it = action.find("action");
  return it != action.end() && it->is_string() && kReplayable.count(it->get<std::string>()) > 0;
}

// Without numbers, failed and unsuitable steps are passed over silently, and only an empty result
// is an error. With numbers, the first unsuitable one refuses the whole request. A number given
// twice yields its step twice.
base::Result<std::vector<history::Step>> pick(const history::Run& run,
                                              const std::vector<long long>& numbers) {
  std::vector<history::Step> out;
  if (numbers.empty()) {
    for (const auto& s : run.steps)
      if (s.error.empty() && replayable(s.action)) out.push_back(s);
    if (out.empty())
      return Error("run " + run.id + " has no replayable steps (tap, swipe, type, key, home)");
    return out;
  }
  long long count = static_cast<long long>(run.steps.size());
  for (long long n : numbers) {
    // Must precede the index below: step 1 is run.steps[0], and 0 would wrap to a huge index after
    // the cast.
    if (n < 1 || n > count)
      return Error("run " + run.id + " has no step " + std::to_string(n) + " (it has " +
                   std::to_string(count) + ")");
    const auto& s = run.steps[static_cast<size_t>(n - 1)];
    if (!s.error.empty() || !replayable(s.action))
      return Error("step " + std::to_string(n) + " (" + history::marshal(s.action) +
                   ") is not a replayable move that worked");
    out.push_back(s);
  }
  return out;
}

// Pads to two digits and grows beyond that: 1 gives s01.jpg, 100 gives s100.jpg.
static std::string frameName(size_t position) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "s%02zu.jpg", position);
  return buf;
}

base::Status writeFrame(const std::string& folder, const std::string& name,
                        std::string_view bytes) {
  // The folder appears with its first frame, so steps without pictures leave none behind. That is
  // why swapFolders tests whether the staged one exists.
  TRY_STATUS(base::makeDirs(folder, 0700));
  return base::writeFileAtomic(base::joinPath(folder, name), bytes, 0600);
}

// Each step is marked sure. A thumbnail that cannot be read is tolerated, but one that cannot be
// written fails the call, and the caller then has to remove the folder.
base::Result<std::vector<Step>> copySteps(const std::string& folder, const history::Run& run,
                                          const std::vector<history::Step>& steps) {
  std::vector<Step> out;
  for (size_t j = 0; j < steps.size(); j++) {
    Step st{history::marshal(steps[j].action), true, ""};
    if (!steps[j].frame.empty()) {
      // An unreadable thumbnail only costs the step its screen.
      auto pic = base::readFile(base::joinPath(run.dir, base::baseName(steps[j].frame)));
      if (pic.ok()) {
        // Numbered by place in the picked list, not in the run: picking steps 4 and 7 gives
        // s01.jpg and s02.jpg. A step without a picture still uses up its number.
        st.frame = frameName(j + 1);
        TRY_STATUS(writeFrame(folder, st.frame, *pic));
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Moves freshly written frames into the intent's folder once the list naming
// them is in place; the old frames go last.
static void swapFolders(const std::string& staged, const std::string& folder) {
  // The old folder has to go first, since a rename onto a folder that is not empty fails. When
  // nothing was staged, the new steps have no pictures and the old ones are simply removed.
  removeFolder(folder);
  if (base::fileExists(staged)) {
    std::error_code ec;
    fs::rename(staged, folder, ec);
  }
}

base::Result<Intent> Save(const std::string& home, std::string_view name, std::string_view prompt,
                          const std::vector<std::string>& hints, const std::string& runID,
                          const std::vector<long long>& stepNumbers) {
  Intent in;
  in.name = base::trimSpace(name);
  in.prompt = base::trimSpace(prompt);
  if (in.name.empty() || in.prompt.empty()) return Error("intent save needs --name and --prompt");
  for (const auto& h : hints) {
    std::string t = base::trimSpace(h);
    if (!t.empty()) in.hints.push_back(t);
  }
  // Counted after blank hints are dropped, so seven hints with one blank among them pass.
  if (in.hints.size() > kMaxHints) return Error("at most " + std::to_string(kMaxHints) + " hints");
  if (!stepNumbers.empty() && runID.empty()) return Error("--steps needs --from-run");

  TRY(auto intents, Load(home));
  TRY(in.id, NewID());
  std::optional<size_t> old;
  std::string lowered = base::toLower(in.name);
  for (size_t i = 0; i < intents.size() && !old; i++)
    if (base::toLower(intents[i].name) == lowered) old = i;
  if (old) {
    // Keeping the ID keeps the frame folder, whose path is built from it. The new ID made above is
    // used only when no intent has this name.
    in.id = intents[*old].id;
    in.icon = intents[*old].icon;
    in.history = intents[*old].history;
  }

  std::string folder = frameFolder(home, in.id);
  std::string staged;
  if (runID.empty()) {
    if (old) {
      // Without a run, only the texts change. The old steps keep their frame names, which stay
      // valid because the ID is the same and the folder is not touched.
      in.steps = intents[*old].steps;
      in.refRun = intents[*old].refRun;
    }
  } else {
    TRY(auto run, history::Load(base::joinPath(home, history::kRunsFolder), runID));
    TRY(auto picked, pick(run, stepNumbers));
    // A replaced intent brings its ID from the file, so it may not be a plain name. This has to be
    // settled before the staging path is put together from the raw ID.
    if (folder.empty()) return Error("intent id " + base::quote(in.id) + " is not a plain name");
    // New frames wait here while the stored list still names the old ones. The leading dot keeps
    // the folder apart from every intent's own, as plainName refuses such IDs, and the shared
    // parent makes the later move a plain rename.
    staged = base::joinPath(base::joinPath(home, kFramesFolder), "." + in.id + ".new");
    // Clears what an interrupted save may have left; otherwise its pictures would move in with the
    // new ones.
    removeFolder(staged);
    auto steps = copySteps(staged, run, picked);
    if (!steps.ok()) {
      removeFolder(staged);
      return steps.error();
    }
    in.steps = std::move(*steps);
    in.refRun = run.id;
  }

  // Erase before insert, because the insert at the front would shift the old position by one. A
  // replaced intent moves to the top of the list.
  if (old) intents.erase(intents.begin() + static_cast<long>(*old));
  intents.insert(intents.begin(), in);
  // On failure only the staged frames go. The intent's own folder has not been touched, so the
  // stored list and its pictures still match.
  if (auto st = Put(home, intents); !st.ok()) {
    removeFolder(staged);
    return st.error();
  }
  // The condition matters: without a run, staged is empty, and the swap would delete the frames
  // that the kept steps still name.
  if (!runID.empty()) swapFolders(staged, folder);
  return in;
}

base::Result<Intent> Delete(const std::string& home, std::string_view nameOrID) {
  TRY(auto intents, Load(home));
  TRY(size_t at, Find(intents, nameOrID));
  // Copied before the erase, since the ID is needed for the folder afterwards and the caller gets
  // the removed intent back.
  Intent gone = intents[at];
  intents.erase(intents.begin() + static_cast<long>(at));
  TRY_STATUS(Put(home, intents));
  removeFolder(frameFolder(home, gone.id));
  return gone;
}

// The first n characters (not bytes) of a text.
static std::string firstChars(const std::string& s, size_t n) {
  // Steps over one lead byte and then its UTF-8 continuation bytes (10xxxxxx), so a character is
  // never cut in half. For "héllo" and n = 2, i goes to 1 and then to 3, which gives "hé".
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) {
    i++;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
  }
  return s.substr(0, i);
}

// The same hint rules as saving: blank hints dropped, at most kMaxHints.
static base::Result<std::vector<std::string>> importedHints(const Item& it,
                                                            const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : it.hints) {
    std::string t = base::trimSpace(h);
    if (!t.empty()) out.push_back(t);
  }
  if (out.size() > kMaxHints)
    return Error("intent " + base::quote(name) + ": at most " + std::to_string(kMaxHints) +
                 " hints");
  return out;
}

static std::string importedName(const Item& it) {
  // Expects a name that is already trimmed, as Decode delivers it; one of spaces only would count
  // as given.
  return it.name.empty() ? firstChars(it.prompt, kNameFromPrompt) : it.name;
}

base::Result<ImportResult> Import(const std::string& home, const std::vector<Item>& items) {
  // Checked for every item before anything is written: a refused file changes nothing.
  for (const auto& it : items) TRY_STATUS(importedHints(it, importedName(it)));
  TRY(auto intents, Load(home));
  // Starts with the stored intents and grows with each accepted item, so a repeat within the same
  // file is skipped as well. "Login" and "login" with the same prompt share one key.
  std::set<std::string> known;
  for (const auto& in : intents) known.insert(key(in.name, in.prompt));
  ImportResult r;
  auto undo = [&]() {
    for (const auto& in : r.added) removeFolder(frameFolder(home, in.id));
  };
  for (const auto& it : items) {
    std::string name = importedName(it);
    if (!known.insert(key(name, it.prompt)).second) continue;
    Intent in;
    auto id = NewID();
    if (!id.ok()) {
      undo();
      return id.error();
    }
    in.id = *id;
    in.name = name;
    in.prompt = it.prompt;
    in.icon = it.icon;
    // The check at the top has already passed for this item with the same rules, so the result is
    // known to hold a value.
    in.hints = *importedHints(it, name);
    in.until = it.until;
    in.maxLoops = it.maxLoops;
    // Added before its frames are written, so that undo also finds the folder of an intent that
    // fails halfway. The list holds a copy, which is why the steps below go to r.added.back() and
    // not to in.
    r.added.push_back(in);
    for (size_t j = 0; j < it.steps.size(); j++) {
      Step st{it.steps[j].action, it.steps[j].sure, ""};
      if (it.steps[j].frame) {
        st.frame = frameName(j + 1);
        if (auto w = writeFrame(frameFolder(home, in.id), st.frame, *it.steps[j].frame); !w.ok()) {
          undo();
          return w.error();
        }
      }
      r.added.back().steps.push_back(std::move(st));
    }
  }
  // Each item is either added or a duplicate: 5 items with 2 repeats give 3 added and 2 skipped.
  r.skipped = items.size() - r.added.size();
  // When all items were duplicates, intents.json is not rewritten.
  if (!r.added.empty()) {
    // The new intents come first, in the order of the file, followed by the stored ones in their
    // old order.
    std::vector<Intent> all = r.added;
    all.insert(all.end(), intents.begin(), intents.end());
    if (auto st = Put(home, all); !st.ok()) {
      undo();
      return st.error();
    }
  }
  return r;
}

Item ItemOf(const std::string& home, bool withScreenshots, const Intent& in) {
  // Filled by position, so the values must follow the field order of Item. Swapping two members of
  // the same type there would still compile and mix up the texts. ID, run and history are not part
  // of the exchange form; Import gives a fresh ID.
  Item it{in.hints, in.icon, in.name, in.prompt, {}, in.until, in.maxLoops};
  for (const auto& s : in.steps) {
    FileStep fsStep{s.action, std::nullopt, s.sure};
    if (withScreenshots) {
      if (std::string path = FramePath(home, in.id, s); !path.empty()) {
        // The bytes are taken as they are, and Encode turns them into base64. A screen that cannot
        // be read leaves its step without one instead of failing the export.
        if (auto pic = base::readFile(path); pic.ok()) fsStep.frame = std::move(*pic);
      }
    }
    it.steps.push_back(std::move(fsStep));
  }
  return it;
}

}  // namespace tapline::intent
