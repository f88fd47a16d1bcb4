#include "lib/mqtt/openssl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace mqtt {
namespace {

// The library's soname: the ABI of OpenSSL 3, which these headers describe.
constexpr char kLibrary[] = "libssl.so.3";

struct Loaded {
  OpenSsl table{};
  std::string error;  // empty when the table is complete
};

// The function `name` of the library, or nullptr with `error` set (once).
void* resolve(void* handle, const char* name, std::string& error) {
  void* function = dlsym(handle, name);
  if (function == nullptr && error.empty()) {
    error = std::string("the OpenSSL library (") + kLibrary + ") has no " + name;
  }
  return function;
}

Loaded load() {
  Loaded loaded;
  // Never closed: sessions and the library's own threads' state live in it.
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded.error = std::string("the OpenSSL library (") + kLibrary +
                   ") could not be loaded: " + (why != nullptr ? why : "unknown error");
    return loaded;
  }
  // libcrypto's functions are found through libssl, which depends on it.
#define MQTT_OPENSSL_RESOLVE(name) \
  loaded.table.name = reinterpret_cast<decltype(&::name)>(resolve(handle, #name, loaded.error));
  MQTT_OPENSSL_FUNCTIONS(MQTT_OPENSSL_RESOLVE)
#undef MQTT_OPENSSL_RESOLVE
  return loaded;
}

}  // namespace

sys::Result<const OpenSsl*> openssl() {
  static const Loaded loaded = load();  // thread-safe, once
  if (!loaded.error.empty()) return sys::Error{sys::Errc::kInvalid, loaded.error};
  return &loaded.table;
}

}  // namespace mqtt
