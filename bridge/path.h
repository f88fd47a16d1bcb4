// Lexical path joining, without consulting the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace heatloom {

/// The room joinPath needs in its output buffer.
constexpr size_t joinPathSize(std::string_view dir, std::string_view name) {
  return dir.size() + 1 + name.size();
}

/// Joins `dir` and `name` with one "/" (an empty `dir` is left out) and cleans
/// the result lexically: runs of "/" become one, "." elements go, each ".."
/// goes with the element before it (a ".." right after the root just goes; in
/// a relative path, leading ".." elements stay), and no trailing "/" is kept
/// except for the root itself; "." stands for an empty result. Symbolic links
/// are not resolved. Writes into `out`, which must hold joinPathSize(dir,
/// name) bytes, and returns the length; no NUL is added.
size_t joinPath(std::string_view dir, std::string_view name, char* out);

/// What joinPath(dir, name) puts before `name` when `name` is one plain
/// element (no "/", neither "." nor ".."): the cleaned `dir` and a "/", or ""
/// when `dir` cleans to ".". Cleans `dir` once for many such names.
std::string joinPrefix(std::string_view dir);

/// joinPath into a string, for callers off the message path.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace heatloom
