#pragma once
// Runs a program on a pseudo-terminal, the way a person at a keyboard would,
// for commands that behave differently when a terminal is attached.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct Screen {
  int exitCode = -1;  // -1 when it did not exit normally (killed at the time limit)
  std::string text;   // everything the terminal showed, echoed input included
};

// A prompt to wait for and the keys to type once it shows; answers are given
// in order, each at most once.
using Answer = std::pair<std::string, std::string>;

// Runs program with args and exactly env (nothing inherited) and types each
// answer as its prompt appears. The program is killed after limit.
Screen runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     const std::vector<Answer>& answers,
                     std::chrono::seconds limit = std::chrono::seconds(90));

}  // namespace testsupport
