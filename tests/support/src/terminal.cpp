/*
 * Forks a child onto a new pseudo-terminal, then loops in the parent: it gathers output, types the
 * next answer once its prompt has shown, and stops when the terminal closes or the limit passes.
 * Either way the child is then waited for, and its exit code is returned with the text.
 */
#include "testsupport/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Everything execve needs is built before fork: the child only calls
// async-signal-safe functions.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  // The pointers lead into the strings themselves, so the vector passed in must stay alive and
  // unchanged until execve. The null marks the list's end.
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Screen runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     const std::vector<Answer>& answers, std::chrono::seconds limit) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  auto argp = pointers(argv);
  auto envp = pointers(envs);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return Screen{-1, "forkpty failed"};
  if (pid == 0) {
    ::execve(program.c_str(), argp.data(), envp.data());
    ::_exit(127);
  }

  Screen s;
  size_t next = 0;
  bool ended = false;  // the program closed the terminal
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (!ended && std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    // Waits 200 ms at most, so the limit is checked even while the program is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {
      ended = true;  // EIO once the program has closed the terminal
      continue;
    }
    s.text.append(buf, static_cast<size_t>(n));
    // Searches all the text so far, so a prompt split over two reads, "Pass" then "word:", is
    // still found.
    if (next < answers.size() && s.text.find(answers[next].first) != std::string::npos) {
      (void)::write(master, answers[next].second.data(), answers[next].second.size());
      next++;
    }
  }
  ::close(master);
  if (!ended) ::kill(pid, SIGKILL);  // past the limit: its exit code is then -1
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed execve shows up here as 127.
  s.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

}  // namespace testsupport
