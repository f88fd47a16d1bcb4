#include "bridge/path.h"

#include <cstring>

namespace heatloom {
namespace {

// Cleans the n bytes at p in place. The write position never passes the read
// position, so one buffer serves as both input and output.
size_t clean(char* p, size_t n) {
  if (n == 0) {
    p[0] = '.';
    return 1;
  }
  const bool rooted = p[0] == '/';
  size_t r = 0, w = 0, dotdot = 0;  // dotdot: where ".." can no longer back up
  if (rooted) {
    p[w++] = '/';
    r = dotdot = 1;
  }
  auto endsElement = [&](size_t i) { return i == n || p[i] == '/'; };
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && endsElement(r + 1)) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && endsElement(r + 2)) {
      r += 2;
      if (w > dotdot) {
        --w;
        while (w > dotdot && p[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) p[w++] = '/';
        p[w++] = '.';
        p[w++] = '.';
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) p[w++] = '/';
      while (r < n && p[r] != '/') p[w++] = p[r++];
    }
  }
  if (w == 0) {
    p[w++] = '.';
  }
  return w;
}

}  // namespace

size_t joinPath(std::string_view dir, std::string_view name, char* out) {
  size_t n = 0;
  if (!dir.empty()) {
    std::memcpy(out, dir.data(), dir.size());
    n = dir.size();
    if (!name.empty()) out[n++] = '/';
  }
  if (!name.empty()) std::memcpy(out + n, name.data(), name.size());
  return clean(out, n + name.size());
}

std::string joinPrefix(std::string_view dir) {
  std::string out = joinPath(dir, "");
  if (out == ".") return "";
  if (out != "/") out += '/';
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(joinPathSize(dir, name), '\0');
  out.resize(joinPath(dir, name, out.data()));
  return out;
}

}  // namespace heatloom
