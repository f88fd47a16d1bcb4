// The broker password outside the command line: from the variable
// HEATLOOM_MQTT_PASSWORD or the systemd credential mqtt-password, against a
// mosquitto with a password file. Samplers read /proc/<pid>/cmdline and
// /proc/<pid>/environ from the start of the process, as another user and as
// its own, and look for the password there.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/service/broker.h"
#include "tests/service/heatloom_process.h"

namespace servicetest {
namespace {

using namespace std::chrono_literals;

const milliseconds kStart = 15s;
const milliseconds kSoon = 5s;

// A password of its own for each test, with a blank in it.
std::string newPassword() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) abort();
  std::string out = "pa55 w0rd-";
  for (unsigned char b : bytes)
    out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

int64_t nowNs() { return Clock::now().time_since_epoch() / std::chrono::nanoseconds(1); }

std::string slurp(const std::string& path, bool* ok) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *ok = fd >= 0;
  std::string out;
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// A process that reads /proc/<pid>/cmdline and /proc/<pid>/environ over and
// over, as this process's user or as nobody, from the moment it is given the
// pid until it is stopped. Back to back for the first 300 ms, which cover
// the process's start, then every 2 ms.
class ProcSampler {
 public:
  struct Report {
    long samples = 0;
    long beforeExec = 0;       // samples that still saw the forked test binary
    long cmdlineSeen = 0;      // samples that read heatloom's command line
    long environReadable = 0;  // samples that could open the environment
    // When a sample that found the password began, in steady-clock ns.
    std::vector<int64_t> inCmdline, inEnviron;
  };

  ProcSampler(const std::string& secret, bool asNobody) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) abort();
    child_.emplace([&] {
      close(toChild[1]);
      close(fromChild[0]);
      if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(2);
      }
      sample(secret, toChild[0], fromChild[1]);
    });
    close(toChild[0]);
    close(fromChild[1]);
    control_ = toChild[1];
    results_ = fromChild[0];
  }
  ~ProcSampler() {
    if (control_ >= 0) stop();
  }

  void watch(pid_t pid) { (void)!write(control_, &pid, sizeof pid); }

  Report stop() {
    char byte = 0;
    (void)!write(control_, &byte, 1);
    close(control_);
    control_ = -1;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(results_, buf, sizeof buf)) > 0;) text.append(buf, n);
    close(results_);
    std::optional<testsupport::ChildExit> e = child_->waitExit(testsupport::Child::kForever);
    EXPECT_TRUE(e->signal == 0 && e->status == 0)
        << "sampler status " << e->status << ", signal " << e->signal;
    Report r;
    std::istringstream in(text);
    in >> r.samples >> r.beforeExec >> r.cmdlineSeen >> r.environReadable;
    for (std::string where; in >> where;) {
      int64_t at = 0;
      in >> at;
      (where == "cmdline" ? r.inCmdline : r.inEnviron).push_back(at);
    }
    return r;
  }

 private:
  static void sample(const std::string& secret, int control, int results) {
    pid_t pid = 0;
    if (read(control, &pid, sizeof pid) != sizeof pid) _exit(3);
    const std::string proc = "/proc/" + std::to_string(pid);
    long samples = 0, beforeExec = 0, cmdlineSeen = 0, environReadable = 0;
    std::string found;
    const int64_t tight = nowNs() + 300'000'000;
    for (;;) {
      pollfd p{control, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) break;
      const int64_t began = nowNs();
      bool ok = false;
      std::string cmdline = slurp(proc + "/cmdline", &ok);
      if (ok && cmdline.find("--temp-dir") != std::string::npos) ++cmdlineSeen;
      if (ok && cmdline.find("--gtest_filter") != std::string::npos) ++beforeExec;
      if (cmdline.find(secret) != std::string::npos)
        found += "cmdline " + std::to_string(began) + "\n";
      std::string environ = slurp(proc + "/environ", &ok);
      if (ok) ++environReadable;
      if (environ.find(secret) != std::string::npos)
        found += "environ " + std::to_string(began) + "\n";
      ++samples;
      if (began > tight) usleep(2000);
    }
    std::string out = std::to_string(samples) + " " + std::to_string(beforeExec) + " " +
                      std::to_string(cmdlineSeen) + " " + std::to_string(environReadable) + "\n" +
                      found;
    (void)!write(results, out.data(), out.size());
  }

  int control_ = -1, results_ = -1;
  std::optional<testsupport::Child> child_;
};

// Both samplers around one heatloom until it runs.
struct Sampled {
  ProcSampler::Report other, own;
  Clock::time_point firstLine;
};

Sampled runSampled(const std::string& secret, const std::vector<std::string>& heatloomArgs,
                   const std::vector<std::string>& env, Broker& broker) {
  Sampled s;
  const bool root = geteuid() == 0;
  std::optional<ProcSampler> other;
  if (root) other.emplace(secret, true);
  ProcSampler own(secret, false);
  HeatloomProcess p(heatloomArgs, env);
  if (other) other->watch(p.pid());
  own.watch(p.pid());
  EXPECT_TRUE(p.waitLine("Press Ctrl+C to stop", kStart)) << p.text() << broker.log();
  if (other) s.other = other->stop();
  s.own = own.stop();
  const auto lines = p.lines();
  if (!lines.empty()) s.firstLine = lines.front().arrived;
  EXPECT_EQ(broker.lastUsername(), "alice");
  EXPECT_EQ(p.text().find(secret), std::string::npos) << p.text();
  std::printf("samples: %ld as nobody, %ld as the process's user (%ld before its exec)\n",
              s.other.samples, s.own.samples, s.own.beforeExec);
  return s;
}

// What no other user may ever see, and the process's own user not once the
// service has begun to log.
void expectNeverShown(const Sampled& s, bool variable) {
  if (geteuid() == 0) {
    EXPECT_GT(s.other.cmdlineSeen, 0) << "the sampler never read the command line";
    EXPECT_EQ(s.other.inCmdline.size(), 0u);
    EXPECT_EQ(s.other.environReadable, 0) << "another user read the environment";
  }
  EXPECT_GT(s.own.cmdlineSeen, 0);
  EXPECT_GT(s.own.environReadable, 0);
  EXPECT_EQ(s.own.inCmdline.size(), 0u);
  const int64_t firstLine = s.firstLine.time_since_epoch() / std::chrono::nanoseconds(1);
  for (int64_t at : s.own.inEnviron) {
    // The kernel puts the variable there at exec; it is overwritten before
    // the first line is logged.
    EXPECT_TRUE(variable) << "found in the environment without the variable";
    EXPECT_LT(at, firstLine) << "still in the environment after the start";
  }
  if (!s.own.inEnviron.empty()) {
    std::printf("in the environment for the process's own user: %zu samples over %.3f ms\n",
                s.own.inEnviron.size(), (s.own.inEnviron.back() - s.own.inEnviron.front()) / 1e6);
  }
}

std::unique_ptr<Broker> brokerFor(const std::string& password) {
  return startBroker({{{"alice", password}}});
}

TEST(Password, FromTheVariable) {
  const std::string secret = newPassword();
  auto broker = brokerFor(secret);
  OutputDir dir;
  Sampled s = runSampled(secret, serviceArgs(broker->port(), dir, {"--mqtt-username", "alice"}),
                         {"HEATLOOM_MQTT_PASSWORD=" + secret}, *broker);
  expectNeverShown(s, true);
}

// The credential wins over the variable, which is wiped all the same.
TEST(Password, FromACredentialFile) {
  const std::string secret = newPassword(), wrong = newPassword();
  auto broker = brokerFor(secret);
  OutputDir dir, credentials;
  std::filesystem::create_directories(credentials.path());
  std::ofstream(credentials.path() + "/mqtt-password") << secret << "\n";
  Sampled s = runSampled(
      secret, serviceArgs(broker->port(), dir, {"--mqtt-username", "alice"}),
      {"CREDENTIALS_DIRECTORY=" + credentials.path(), "HEATLOOM_MQTT_PASSWORD=" + wrong}, *broker);
  expectNeverShown(s, false);
}

TEST(Password, TheCommandLineWins) {
  const std::string secret = newPassword(), wrong = newPassword();
  auto broker = brokerFor(secret);
  OutputDir dir, credentials;
  std::filesystem::create_directories(credentials.path());
  std::ofstream(credentials.path() + "/mqtt-password") << wrong;
  HeatloomProcess p(
      serviceArgs(broker->port(), dir, {"--mqtt-username", "alice", "--mqtt-password", secret}),
      {"CREDENTIALS_DIRECTORY=" + credentials.path(), "HEATLOOM_MQTT_PASSWORD=" + wrong});
  ASSERT_TRUE(p.waitLine("Connected to MQTT broker", kStart)) << p.text() << broker->log();
  EXPECT_EQ(broker->lastUsername(), "alice");
}

// How often `needle` lies in the memory of process `pid`: every readable
// mapping, read through /proc/<pid>/mem (as root, the process being no
// longer dumpable).
int copiesInMemory(pid_t pid, const std::string& needle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "open " << proc << "/mem: " << strerror(errno);
  if (mem < 0) return -1;
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos) continue;
    std::string region(to - from, '\0');
    ssize_t n = pread(mem, region.data(), region.size(), static_cast<off_t>(from));
    if (n <= 0) continue;
    region.resize(static_cast<size_t>(n));
    for (size_t at = 0; (at = region.find(needle, at)) != std::string::npos; at += needle.size())
      ++count;
  }
  close(mem);
  return count;
}

// Once connected and subscribed, the password lies in the process's memory
// once: the copy that every reconnection's CONNECT is made from. Every other
// that it passed through (the options, the settings, the broker address, the
// CONNECT) is wiped.
TEST(Password, OneCopyInMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory reserves terabytes to read; the plain build counts";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory reserves terabytes to read; the plain build counts";
#endif
#endif
  std::string secret = newPassword();
  secret[secret.find(' ')] = '-';  // a URL's user information holds no blank
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"--mqtt-password", {"--mqtt-username", "alice", "--mqtt-password", secret}},
      {"user:password@host", {"--mqtt-host", "alice:" + secret + "@127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = brokerFor(secret);
    OutputDir dir;
    HeatloomProcess p(serviceArgs(broker->port(), dir, c.args));
    ASSERT_TRUE(p.waitLineStarting("Successfully subscribed to: ", kStart)) << p.text();
    EXPECT_EQ(copiesInMemory(p.pid(), secret), 1);
  }
}

// As a wrong --mqtt-password: refused, retried every 10 s, nothing logged.
TEST(Password, AWrongOneIsRetriedSilently) {
  auto broker = brokerFor(newPassword());
  OutputDir dir;
  HeatloomProcess p(serviceArgs(broker->port(), dir, {"--mqtt-username", "alice"}),
                    {"HEATLOOM_MQTT_PASSWORD=" + newPassword()});
  EXPECT_TRUE(broker->waitRefused(4, 20s)) << broker->log();
  p.signal(SIGINT);
  auto exit = p.waitExit(kSoon);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGINT);
  EXPECT_EQ(p.lines().size(), 4u) << p.text();  // the settings, no more
}

// The built unit's ExecStart= line with its variables expanded as systemd
// expands them: "$NAME" standing alone becomes the value's words, split at
// white space; "${NAME}" within a word becomes the value as it is.
std::vector<std::string> expandExecStart(const std::string& unitPath,
                                         const std::map<std::string, std::string>& fileVars,
                                         std::vector<std::string>* env) {
  std::ifstream unit(unitPath);
  std::string line, execStart;
  std::map<std::string, std::string> vars;
  while (std::getline(unit, line)) {
    if (line.rfind("ExecStart=", 0) == 0) execStart = line.substr(10);
    if (line.rfind("Environment=", 0) == 0) {
      std::istringstream words(line.substr(12));
      for (std::string w; words >> w;) vars[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
    }
  }
  for (const auto& [name, value] : fileVars) vars[name] = value;  // EnvironmentFile= wins
  // Quotes, escapes and specifiers would need systemd's whole syntax.
  EXPECT_EQ(execStart.find_first_of("\"'\\%;"), std::string::npos) << execStart;
  std::vector<std::string> words;
  std::istringstream in(execStart);
  for (std::string w; in >> w;) {
    if (w.size() > 1 && w[0] == '$' && w[1] != '{') {
      std::istringstream value(vars[w.substr(1)]);
      for (std::string v; value >> v;) words.push_back(v);
      continue;
    }
    for (size_t at; (at = w.find("${")) != std::string::npos;) {
      size_t end = w.find('}', at);
      w.replace(at, end - at + 1, vars[w.substr(at + 2, end - at - 2)]);
    }
    words.push_back(w);
  }
  for (const auto& [name, value] : vars) env->push_back(name + "=" + value);
  return words;
}

// The packaged way: the password in the environment file, the unit's line.
TEST(Password, ThePackagedUnitLine) {
  const std::string secret = newPassword();
  auto broker = brokerFor(secret);
  OutputDir dir;
  std::vector<std::string> env;
  // The options as an administrator would put them into the environment
  // file; --temp-dir only because this runs without the unit's runtime
  // directory.
  std::vector<std::string> line = expandExecStart(
      HEATLOOM_UNIT,
      {{"HEATLOOM_OPTS", "--mqtt-host 127.0.0.1 --mqtt-port " + std::to_string(broker->port()) +
                             " --mqtt-username alice --temp-dir " + dir.path()},
       {"HEATLOOM_MQTT_PASSWORD", secret}},
      &env);
  ASSERT_GE(line.size(), 2u);
  for (const std::string& word : line) EXPECT_EQ(word.find("pa55"), std::string::npos) << word;
  Sampled s =
      runSampled(secret, std::vector<std::string>(line.begin() + 1, line.end()), env, *broker);
  expectNeverShown(s, true);
}

}  // namespace
}  // namespace servicetest
