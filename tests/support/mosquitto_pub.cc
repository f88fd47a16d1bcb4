#include "tests/support/mosquitto_pub.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

std::vector<std::string> mosquittoPubArgs(int port, const std::string& topic, int qos) {
  return {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-q", std::to_string(qos)};
}

ChildOutcome mosquittoPub(int port, const std::string& topic, const std::string& payload, int qos,
                          const std::vector<std::string>& more) {
  // The payload goes in as a file (-f), which an argument could not carry
  // whole: a NUL byte would end it, and its size is bounded.
  int fd = memfd_create("payload", MFD_CLOEXEC);
  if (fd < 0 || write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
    std::perror("mosquittoPub: payload file");
    std::abort();
  }
  std::vector<std::string> args = mosquittoPubArgs(port, topic, qos);
  args.push_back("-f");
  // Named through this process: the descriptor itself is closed on exec.
  args.push_back("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd));
  args.insert(args.end(), more.begin(), more.end());
  ChildOutcome o = runProgram("mosquitto_pub", args);
  close(fd);
  return o;
}

}  // namespace testsupport
