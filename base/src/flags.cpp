/*
 * Parses command lines into typed, named values. The add calls register each flag with its
 * default, parse() matches arguments to flags, set() converts the text, and the accessors read the
 * result. parseArgs() is the way in when flags and positional arguments are mixed: it sorts them
 * apart and hands only the flags and their values to parse(), which refuses stray arguments. Flags
 * must therefore be registered before parsing.
 */
#include "base/flags.h"

#include <cassert>

#include "base/strings.h"

namespace base {

void FlagSet::addString(const std::string& n, std::string def, std::string usage) {
  Flag f{Kind::String, std::move(usage)};
  f.str = std::move(def);
  flags_[n] = std::move(f);
}
void FlagSet::addInt(const std::string& n, long long def, std::string usage) {
  Flag f{Kind::Int, std::move(usage)};
  f.i = def;
  flags_[n] = std::move(f);
}
void FlagSet::addFloat(const std::string& n, double def, std::string usage) {
  Flag f{Kind::Float, std::move(usage)};
  f.f = def;
  flags_[n] = std::move(f);
}
void FlagSet::addBool(const std::string& n, bool def, std::string usage) {
  Flag f{Kind::Bool, std::move(usage)};
  f.b = def;
  flags_[n] = std::move(f);
}
void FlagSet::addDuration(const std::string& n, std::chrono::nanoseconds def, std::string usage) {
  Flag f{Kind::Duration, std::move(usage)};
  f.d = def;
  flags_[n] = std::move(f);
}
void FlagSet::addList(const std::string& n, std::string usage) {
  flags_[n] = Flag{Kind::List, std::move(usage)};
}

bool FlagSet::isBool(const std::string& n) const {
  auto it = flags_.find(n);
  return it != flags_.end() && it->second.kind == Kind::Bool;
}

// Converts before it stores: a value that does not parse leaves the flag and its given mark as
// they were.
Status FlagSet::set(Flag& f, const std::string& name, const std::string& value) {
  auto invalid = [&] {
    return Error("invalid value " + quote(value) + " for flag -" + name + ": parse error");
  };
  switch (f.kind) {
    case Kind::String: f.str = value; break;
    // Repeated flags add up here; for the other kinds the last value wins.
    case Kind::List: f.list.push_back(value); break;
    case Kind::Int: {
      auto v = parseInt(value);
      if (!v) return invalid();
      f.i = *v;
      break;
    }
    case Kind::Float: {
      auto v = parseFloat(value);
      if (!v) return invalid();
      f.f = *v;
      break;
    }
    case Kind::Bool: {
      std::string l = toLower(value);
      if (l == "1" || l == "t" || l == "true") f.b = true;
      else if (l == "0" || l == "f" || l == "false") f.b = false;
      else return invalid();
      break;
    }
    case Kind::Duration: {
      auto v = parseDuration(value);
      if (!v) return invalid();
      f.d = *v;
      break;
    }
  }
  f.given = true;
  return Ok();
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return Error("unexpected argument " + quote(a));
    size_t dashes = a[1] == '-' ? 2 : 1;
    std::string body = a.substr(dashes);
    // Refuses --, ---x and -=3, which leave no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    // Only the first = splits, so -f=a=b gives f the value a=b.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Error("flag: help requested");
      return Error("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A Bool flag does not take the next argument: -v false sets v to true and then refuses false
    // as a stray argument, so turning it off needs -v=false.
    if (f.kind == Kind::Bool && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name);
      // Taken as it is, even with a leading dash, so -n -5 gives n the value -5.
      value = args[++i];
    }
    TRY_STATUS(set(f, name, value));
  }
  return Ok();
}

// The name must have been added. The accessors below do not check the kind, so each has to be
// matched with its add call.
const FlagSet::Flag& FlagSet::get(const std::string& n) const {
  auto it = flags_.find(n);
  assert(it != flags_.end() && "flag not defined");
  return it->second;
}

std::string FlagSet::str(const std::string& n) const { return get(n).str; }
long long FlagSet::integer(const std::string& n) const { return get(n).i; }
double FlagSet::number(const std::string& n) const { return get(n).f; }
bool FlagSet::boolean(const std::string& n) const { return get(n).b; }
std::chrono::nanoseconds FlagSet::duration(const std::string& n) const { return get(n).d; }
std::vector<std::string> FlagSet::list(const std::string& n) const { return get(n).list; }
bool FlagSet::given(const std::string& n) const { return get(n).given; }

// An argument such as -12,40 or -5 is a number, not a flag.
static bool looksNumeric(const std::string& a) {
  // Only the part before the first comma is tested: -12,40 is judged by -12.
  return parseFloat(a.substr(0, a.find(','))).has_value();
}

Result<std::vector<std::string>> parseArgs(FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> positional, flagArgs;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-' && !looksNumeric(a)) {
      flagArgs.push_back(a);
      if (a.find('=') == std::string::npos) {
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        // Must pick out the same flags that take a value in parse(). With an Int flag n, -n 5 file
        // sends -n and 5 to parse() and keeps file as positional; an undefined flag takes nothing
        // along, and parse() reports it.
        if (fs.defined(name) && !fs.isBool(name) && i + 1 < args.size()) {
          flagArgs.push_back(args[++i]);
        }
      }
      continue;
    }
    positional.push_back(a);
  }
  TRY_STATUS(fs.parse(flagArgs));
  return positional;
}

}  // namespace base
