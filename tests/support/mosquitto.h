// A private mosquitto broker for tests: Debian's /usr/sbin/mosquitto on a
// free loopback port, with a generated configuration and a log file in a
// temporary directory that the broker's destructor removes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

using std::chrono::milliseconds;

class Mosquitto {
 public:
  /// A TLS listener: the files are PEM, read by the broker when it starts.
  struct Tls {
    std::string cafile;  ///< the CA of client certificates; may be empty without requireCertificate
    std::string certfile;  ///< the broker's certificate
    std::string keyfile;   ///< its key
    bool requireCertificate = false;
    /// "TLSv1.2": the broker offers no newer version; empty: up to TLS 1.3.
    /// mosquitto's own tls_version only sets the oldest version it takes,
    /// so this goes to the OpenSSL configuration of its process.
    std::string maxVersion;
  };

  struct Options {
    /// User name -> password. Empty: anonymous clients allowed; otherwise a
    /// password file made with mosquitto_passwd, anonymous clients refused.
    std::map<std::string, std::string> users;
    int port = 0;  ///< 0: a free port
    /// Set: the listener on port() speaks TLS only.
    std::optional<Tls> tls;
  };

  /// Starts the broker and waits until it listens. Aborts the test binary
  /// with a message if it does not come up within 10 s.
  Mosquitto();
  explicit Mosquitto(Options options);
  /// Stops the broker (SIGKILL if still running) and removes its directory.
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  /// "tcp://127.0.0.1:<port>", also for a TLS listener: the client's TLS is
  /// switched on by its options, not by the URL.
  std::string url() const;
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  bool running() const { return process_ != nullptr; }

  /// Starts it again on the same port and waits until it listens.
  void start();
  /// SIGTERM and wait for the exit: clients see their connection closed.
  void stop();
  /// Stops the broker if it runs and starts it again with the listener's TLS
  /// set to `tls` (nullopt: plain TCP), on the same port and with the same log.
  void restartWithTls(std::optional<Tls> tls);
  /// SIGKILL and wait for the exit.
  void kill();
  /// SIGSTOP / SIGCONT: the broker keeps its sockets but stops answering.
  void pause();
  void resume();

  /// The broker's log so far.
  std::string log() const;
  /// Waits until the log holds `text` (inotify on the log file, no sleeping
  /// poll), up to `limit`. Returns whether it appeared.
  bool waitForLog(std::string_view text, milliseconds limit) const;
  /// Waits until the log holds `text` at least `count` times, up to `limit`.
  bool waitForLog(std::string_view text, size_t count, milliseconds limit) const;
  /// How often the log holds `text`.
  size_t countInLog(std::string_view text) const;

 private:
  Options options_;
  TempDir dir_;  // the configuration, the password file and the log
  std::string logPath_, configPath_;
  void writeConfig();

  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
