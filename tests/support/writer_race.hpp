// Races writer processes against a reader in this process, for tests of writes that must never be seen torn.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kiv::testing_support {

struct WriterRaceResult {
  size_t writers = 0;
  size_t finished = 0;     // writers that exited before the deadline
  size_t failed = 0;       // finished writers whose writes did not all succeed
  int reads = 0;
  int torn_reads = 0;      // reads that matched none of the contents
};

// Forks one writer per entry of `contents`, each writing its text `rounds` times with `write`, while this process
// keeps reading with `read` until every writer has exited or 60 s have passed (then the rest are killed).
inline WriterRaceResult race_writer_processes(const std::vector<std::string>& contents, int rounds,
                                              const std::function<bool(const std::string&)>& write,
                                              const std::function<std::string()>& read) {
  WriterRaceResult result;
  std::vector<pid_t> writers;
  for (const auto& text : contents) {
    pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < rounds; ++i)
        if (!write(text)) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  result.writers = writers.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (result.finished < writers.size() && std::chrono::steady_clock::now() < deadline) {
    const std::string seen = read();
    ++result.reads;
    bool whole = false;
    for (const auto& text : contents) whole = whole || seen == text;
    if (!whole) ++result.torn_reads;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++result.failed;
        pid = -1;
        ++result.finished;
      }
    }
  }
  for (pid_t pid : writers) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  return result;
}

}  // namespace kiv::testing_support
