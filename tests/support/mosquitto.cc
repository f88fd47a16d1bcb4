/*
 * Runs a real broker as a child process on a loopback port, which a test can stop, freeze, restart
 * and watch through its log. The constructor settles port and paths, writes the password file and
 * the configuration, then launches the child and waits until the port takes a connection.
 * `process_` is the state that the control calls share: while it is set, start() does nothing, and
 * while it is null, stop(), pause() and resume() do nothing. Changed options reach the broker
 * through writeConfig() followed by a new launch.
 */
#include "tests/support/mosquitto.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/net.h"

namespace testsupport {

namespace {
// Aborts without unwinding, so no destructor runs and the temporary directory with its log stays
// on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "Mosquitto: %s\n", what.c_str());
  std::abort();
}
}  // namespace

Mosquitto::Mosquitto() : Mosquitto(Options{}) {}

Mosquitto::Mosquitto(Options options) : options_(std::move(options)) {
  logPath_ = dir_ / "mosquitto.log";
  configPath_ = dir_ / "mosquitto.conf";
  // Chosen once and kept in `port_`, so that a later start() listens where url() already points.
  port_ = options_.port ? options_.port : freePort();
  if (!options_.users.empty()) {
    std::string passwords = dir_ / "passwords";
    // mosquitto_passwd with -b and no -c updates an existing file, so an empty one has to be there
    // first.
    std::ofstream(passwords).close();
    for (const auto& [user, password] : options_.users) {
      ChildOutcome o = runProgram("mosquitto_passwd", {"-b", passwords, user, password});
      if (o.status != 0) die("mosquitto_passwd failed: " + o.err);
    }
  }
  writeConfig();
  start();
}

void Mosquitto::writeConfig() {
  // Opening truncates the file, so each call writes the whole configuration anew; it is flushed
  // when `conf` goes out of scope, before the caller goes on to start().
  std::ofstream conf(configPath_);
  conf << "listener " << port_ << " 127.0.0.1\n";
  if (options_.tls) {
    const Tls& tls = *options_.tls;
    if (!tls.cafile.empty()) conf << "cafile " << tls.cafile << "\n";
    conf << "certfile " << tls.certfile << "\n"
         << "keyfile " << tls.keyfile << "\n"
         << "require_certificate " << (tls.requireCertificate ? "true" : "false") << "\n";
  }
  conf << "log_dest file " << logPath_ << "\n"
       << "log_type all\n"
       << "connection_messages true\n"
       << "persistence false\n"
       // No limit on the QoS 1 messages queued for a slow client: the default
       // of 1000 makes the broker drop some when a sanitizer slows the client
       // under load, which no test means to show.
       << "max_queued_messages 0\n";
  // As root mosquitto would switch to its own user, which cannot write here.
  if (::geteuid() == 0) conf << "user root\n";
  if (options_.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\npassword_file " << (dir_ / "passwords") << "\n";
  }
}

// Members go in reverse order of declaration: `process_` ends the broker before `dir_` removes the
// files it writes to.
Mosquitto::~Mosquitto() = default;

std::string Mosquitto::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void Mosquitto::start() {
  if (process_) return;
  // Built afresh for each launch: after restartWithTls() with an empty `maxVersion` the new
  // process gets no OPENSSL_CONF from here.
  std::vector<std::string> env;
  if (options_.tls && !options_.tls->maxVersion.empty()) {
    std::string path = dir_ / "openssl.cnf";
    std::ofstream(path) << "openssl_conf = default_conf\n"
                           "[default_conf]\n"
                           "ssl_conf = ssl_sect\n"
                           "[ssl_sect]\n"
                           "system_default = system_default_sect\n"
                           "[system_default_sect]\n"
                           "MaxProtocol = "
                        << options_.tls->maxVersion << "\n";
    env.push_back("OPENSSL_CONF=" + path);
  }
  // It logs to its file; what it writes to standard error is passed on.
  process_ = std::make_unique<ChildProcess>(
      "/usr/sbin/mosquitto", std::vector<std::string>{"-c", configPath_},
      [](std::string_view line, ChildProcess::Clock::time_point) {
        // A string_view need not end in NUL, hence the explicit length.
        std::fprintf(stderr, "mosquitto: %.*s\n", static_cast<int>(line.size()), line.data());
      },
      ChildProcess::Output::kStderr, "", env);
  // The probe is a plain TCP connect, also for a TLS listener: mosquitto
  // logs the failed handshake and goes on.
  if (!waitListening(port_, milliseconds(10'000))) die("broker did not start; log:\n" + log());
}

void Mosquitto::stop() {
  if (!process_) return;
  // A process stopped by pause() would keep SIGTERM pending and not act on it, so it is continued
  // first.
  process_->signal(SIGCONT);
  process_->signal(SIGTERM);
  process_->waitExit(milliseconds(60'000));
  process_.reset();  // kills it if it is still there
}

void Mosquitto::restartWithTls(std::optional<Tls> tls) {
  // Has to come first, as start() returns at once while `process_` is set.
  stop();
  options_.tls = std::move(tls);
  writeConfig();
  start();
}

void Mosquitto::kill() { process_.reset(); }

void Mosquitto::pause() {
  if (process_) process_->signal(SIGSTOP);
}
void Mosquitto::resume() {
  if (process_) process_->signal(SIGCONT);
}

std::string Mosquitto::log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Mosquitto::countInLog(std::string_view text) const {
  auto all = log();
  size_t n = 0;
  // Steps on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

bool Mosquitto::waitForLog(std::string_view text, milliseconds limit) const {
  return waitForLog(text, 1, limit);
}

// The watch is set before the first count. A line written after a count but before poll() thus
// leaves an event waiting, and poll() returns at once instead of sleeping through it.
bool Mosquitto::waitForLog(std::string_view text, size_t count, milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(fd, logPath_.c_str(), IN_MODIFY);
  bool found = false;
  for (;;) {
    if (countInLog(text) >= count) {
      found = true;
      break;
    }
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left ends the wait. The log has been counted at
    // least once by then, even with a `limit` of 0.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      // Empties the queue until the non-blocking read fails; the recount comes after this, so no
      // write behind a drained event is missed.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace testsupport
