// The message handler with a fuzzed topic and payload: no file is ever
// opened or created outside the output directory.
//
// Input: one byte that picks a spelling of the output directory, then the
// topic (FuzzedDataProvider's random-length string: it ends at a backslash
// followed by any other byte, "\\" stands for one backslash), then the payload.
//
// The target is linked with --wrap=open, so it sees every path that the
// handler hands to open(2); each must be the cleaned output directory, "/",
// "temp_" and a name without "/". The output directory's parent must hold
// nothing but that directory afterwards, and the directory nothing but the
// one file opened, which is removed again.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "fuzz/check.h"
#include "lib/log/log.h"

namespace {

bool recording = false;
int opens = 0;
std::string opened;

// The temporary directory that holds "out".
std::string base;

struct Spelling {
  std::string tempDir;   // as given with --temp-dir
  std::string expected;  // the directory of every file opened
};
Spelling spellings[8];

void setUp() {
  char tmpl[] = "/tmp/heatloom-fuzz-XXXXXX";
  CHECK(mkdtemp(tmpl) != nullptr);
  base = tmpl;
  const std::string out = base + "/out";
  CHECK(mkdir(out.c_str(), 0755) == 0);
  // The same directory relative to the working directory, which stays as it
  // is (libFuzzer writes its corpus relative to it): up to the root, then down.
  char cwd[4096];
  CHECK(getcwd(cwd, sizeof cwd) != nullptr);
  std::string up;
  for (const char* c = cwd; *c; ++c) {
    if (*c == '/' && c[1] != '\0') up += "../";
  }
  const std::string rel = up + out.substr(1);
  const Spelling table[8] = {
      {out, out},
      {out + "/", out},
      {base + "//out/./", out},
      {base + "/out/sub/..", out},
      {base + "/../" + base.substr(5) + "/out", out},  // base is /tmp/...
      {rel, rel},
      {"./" + rel + "//", rel},
      {"sub/../" + rel + "/.", rel},
  };
  for (int i = 0; i < 8; ++i) spellings[i] = table[i];
  std::atexit([] {
    rmdir((base + "/out").c_str());
    rmdir(base.c_str());
  });
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  CHECK(devNull >= 0);
  logging::setLogFd(devNull);
  // The log opens its own descriptor for its sink with the first line; that
  // open is the log's, not the handler's, so it happens before any is counted.
  logging::logLine("bridge_topic_fuzz: started");
}

// The names in `dir`, without "." and "..", joined by "/".
std::string entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  CHECK(d != nullptr);
  std::string names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!names.empty()) names += '/';
    names += n;
  }
  closedir(d);
  return names;
}

}  // namespace

extern "C" int __real_open(const char* path, int flags, ...);

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (recording) {
    ++opens;
    opened = path;
  }
  return __real_open(path, flags, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (base.empty()) setUp();
  if (size == 0) return 0;
  const Spelling& dir = spellings[data[0] % 8];
  FuzzedDataProvider fdp(data + 1, size - 1);
  const std::string topic = fdp.ConsumeRandomLengthString();
  const std::string payload = fdp.ConsumeRemainingBytesAsString();

  const heatloom::TemperatureBridge bridge(dir.tempDir);
  opens = 0;
  recording = true;
  bridge.onTemperatureMessage(topic, payload);
  recording = false;

  CHECK(opens <= 1);
  if (opens == 1) {
    const std::string prefix = dir.expected + "/temp_";
    if (opened.compare(0, prefix.size(), prefix) != 0 ||
        opened.find('/', prefix.size()) != std::string::npos) {
      std::fprintf(stderr, "opened outside the output directory: %s\n", opened.c_str());
      std::abort();
    }
  }
  CHECK(entries(base) == "out");
  const std::string out = base + "/out";
  const std::string files = entries(out);
  if (!files.empty()) {
    // Only the file just opened may be there.
    CHECK(opens == 1);
    CHECK(files == opened.substr(opened.rfind('/') + 1));
    CHECK(unlink(opened.c_str()) == 0);
  }
  return 0;
}
