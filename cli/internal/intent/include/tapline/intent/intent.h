#pragma once
// Intents: named, reusable instructions for the phone agent, optionally with the
// replayable steps of a recorded run and the screen each step was done on. The
// store is intents.json plus intent-frames/ID/sNN.jpg in the agent home; the
// ".intent" file is how intents travel to and from the phone app.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tapline/history/history.h"

namespace tapline::intent {

inline constexpr size_t kMaxHints = 6;
inline constexpr size_t kMaxFileBytes = 25'000'000;  // what the app takes, both ways
inline constexpr const char* kTooLarge = "this file is too large";
inline constexpr int kFormat = 1;
inline constexpr const char* kStoreFile = "intents.json";
inline constexpr const char* kFramesFolder = "intent-frames";
inline constexpr size_t kNameFromPrompt = 30;  // characters of the prompt for a nameless item

struct Step {
  std::string action;  // a JSON object in the record line form
  bool sure = false;
  std::string frame;  // file in the intent's frame folder; empty when none
};

struct Intent {
  std::string id;  // upper-case UUID v4
  std::string name;
  std::string prompt;
  std::optional<std::string> icon;  // only ever imported
  std::vector<std::string> hints;
  std::string refRun;  // the run the steps came from
  std::vector<Step> steps;
  // Run statistics the app keeps; carried over untouched, never made here.
  std::vector<base::OrderedJson> history;
  std::optional<std::string> until;
  std::optional<long long> maxLoops;
  // Members this version does not know, kept so that a rewrite loses nothing.
  base::OrderedJson extra = base::OrderedJson::object();
};

// One step of the exchange file; frame holds the picture's bytes (base64 in the file).
struct FileStep {
  std::string action;
  std::optional<std::string> frame;
  bool sure = false;
  bool operator==(const FileStep&) const = default;
};

struct Item {
  std::vector<std::string> hints;
  std::optional<std::string> icon;
  std::string name;
  std::string prompt;
  std::vector<FileStep> steps;
  std::optional<std::string> until;
  std::optional<long long> maxLoops;
  bool operator==(const Item&) const = default;
};

base::OrderedJson toJson(const Intent& in);
base::Result<Intent> fromJson(const base::OrderedJson& j);

// A missing intents.json is an empty list; a damaged one is "intents.json: ..."
// and is never replaced by these functions.
base::Result<std::vector<Intent>> Load(const std::string& home);
// Replaces intents.json through intents.json.tmp (0600), newest first.
base::Status Put(const std::string& home, const std::vector<Intent>& intents);
// The text of intents.json, read and written.
base::Result<std::vector<Intent>> parseStore(std::string_view text);
std::string encodeStore(const std::vector<Intent>& intents);

// Saves (or replaces, by name without regard to case) an intent. With a run ID
// its steps are taken from that run: the given step numbers, or every
// replayable step that worked.
base::Result<Intent> Save(const std::string& home, std::string_view name, std::string_view prompt,
                          const std::vector<std::string>& hints, const std::string& runID,
                          const std::vector<long long>& stepNumbers);
base::Result<Intent> Delete(const std::string& home, std::string_view nameOrID);
// The position of the intent with that ID, or else the one with that name.
base::Result<size_t> Find(const std::vector<Intent>& intents, std::string_view nameOrID);

struct ImportResult {
  std::vector<Intent> added;
  size_t skipped = 0;
};
base::Result<ImportResult> Import(const std::string& home, const std::vector<Item>& items);

// The exchange form of an intent, with its reference screens when asked for.
Item ItemOf(const std::string& home, bool withScreenshots, const Intent& in);

// The ".intent" file: two-space indent, no HTML escaping, no final newline.
std::string Encode(const std::vector<Item>& items, const std::string& note);
base::Result<std::vector<Item>> Decode(std::string_view bytes);

// Full path of a step's reference screen, or "" when it has none or its names
// could leave the frame folder.
std::string FramePath(const std::string& home, const std::string& id, const Step& step);
base::Result<std::string> NewID();
// Name and prompt, lower-cased, joined by U+001F: two items are the same intent.
std::string key(std::string_view name, std::string_view prompt);
// JPEG, PNG or BMP that decodes.
bool isImage(std::string_view bytes);

// The steps of a run an intent takes: the numbered ones in that order, or every
// replayable one that worked.
base::Result<std::vector<history::Step>> pick(const history::Run& run,
                                              const std::vector<long long>& numbers);
// The picked steps as intent steps, their thumbnails copied as sNN.jpg into folder.
base::Result<std::vector<Step>> copySteps(const std::string& folder, const history::Run& run,
                                          const std::vector<history::Step>& steps);
base::Status writeFrame(const std::string& folder, const std::string& name, std::string_view bytes);
// home/intent-frames/ID, or "" when the ID is not a plain name.
std::string frameFolder(const std::string& home, const std::string& id);

}  // namespace tapline::intent
