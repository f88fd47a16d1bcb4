// The threads of a running process as /proc shows them: how often each has
// gone to sleep of its own accord (voluntary context switches), which is
// how often it was woken.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <map>
#include <string>

namespace servicetest {

// How often each thread of `pid` has gone to sleep, by thread id and name.
inline std::map<std::string, long> wakeUps(pid_t pid) {
  std::map<std::string, long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out[std::string(e->d_name) + " " + comm] = std::stol(line.substr(24));
      }
    }
  }
  closedir(d);
  return out;
}

// How many times the threads in `after` (only those named `only`, if given)
// went to sleep since `before`.
inline long since(const std::map<std::string, long>& before,
                  const std::map<std::string, long>& after, const std::string& only = "") {
  long total = 0;
  for (const auto& [thread, count] : after) {
    if (!only.empty() && thread.find(" " + only) == std::string::npos) continue;
    auto was = before.find(thread);
    total += count - (was == before.end() ? 0 : was->second);
  }
  return total;
}

}  // namespace servicetest
