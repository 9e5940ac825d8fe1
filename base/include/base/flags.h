#pragma once
// Command-line flags: one or two leading dashes, "name=value" or "name value";
// boolean flags take no separate value ("-b", "-b=false"). Errors are returned,
// never printed.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void addString(const std::string& name, std::string def, std::string usage);
  void addInt(const std::string& name, long long def, std::string usage);
  void addFloat(const std::string& name, double def, std::string usage);
  void addBool(const std::string& name, bool def, std::string usage);
  void addDuration(const std::string& name, std::chrono::nanoseconds def, std::string usage);
  // A flag that may be given several times; each value is appended.
  void addList(const std::string& name, std::string usage);

  bool defined(const std::string& name) const { return flags_.count(name) > 0; }
  bool isBool(const std::string& name) const;

  // Parses flag arguments only (every argument must be a flag or a flag's value).
  Status parse(const std::vector<std::string>& args);

  std::string str(const std::string& name) const;
  long long integer(const std::string& name) const;
  double number(const std::string& name) const;
  bool boolean(const std::string& name) const;
  std::chrono::nanoseconds duration(const std::string& name) const;
  std::vector<std::string> list(const std::string& name) const;
  // Whether the flag was given on the command line.
  bool given(const std::string& name) const;

 private:
  enum class Kind { String, Int, Float, Bool, Duration, List };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string str;
    long long i = 0;
    double f = 0;
    bool b = false;
    std::chrono::nanoseconds d{0};
    std::vector<std::string> list;
    bool given = false;
  };
  Status set(Flag& f, const std::string& name, const std::string& value);
  const Flag& get(const std::string& name) const;

  std::string name_;
  std::map<std::string, Flag> flags_;
};

// Splits arguments into positionals and flags, hands the flags to fs, and returns
// the positionals in order. "--" ends flags; "-" and arguments whose part before
// the first comma is a number (-12,40, -5) are positional; a defined non-boolean
// flag without "=" takes the next argument as its value.
Result<std::vector<std::string>> parseArgs(FlagSet& fs, const std::vector<std::string>& args);

}  // namespace base
