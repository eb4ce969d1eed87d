// JSON files: a record read from a file, and written to one through a temporary renamed over it.
#pragma once

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace tarv {

// Reads the whole file at path and decodes it into v; a missing, unreadable or malformed file leaves v untouched.
template <class T>
Result<> readJSON(const Path& path, T& v) {
  auto text = readFileText(path);
  if (!text) return fail(text.error());
  return decodeJSON(std::move(*text), v);
}

// Writes v as JSON to path + ".tmp" and renames it over path, encoded a piece at a time.
template <class T>
Result<> writeJSON(const Path& path, const T& v) {
  return writeFileAtomicPieces(path, [&](const auto& put) { encodeJSONInPieces(v, put); });
}

}  // namespace tarv
