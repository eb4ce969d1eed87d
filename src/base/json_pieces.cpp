// Splitting a JSON object's text into batches of its members as the file is read.
#include "base/json_pieces.h"

#include <cstring>
#include <string>

namespace tarv {

namespace {

// A batch is sent once it holds this much; its room, with a quarter more for the member that crosses the mark, is
// taken once, not grown by doubling.
constexpr size_t kBatch = size_t(256) << 10;

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Where the plain text of a string that runs on from i ends: the next quote or backslash, or the block's end.
size_t plainRunEnd(std::string_view block, size_t i) {
  const char* from = block.data() + i;
  const char* end = block.data() + block.size();
  const void* quote = std::memchr(from, '"', size_t(end - from));
  const char* stop = quote ? static_cast<const char*>(quote) : end;
  if (const void* slash = std::memchr(from, '\\', size_t(stop - from))) stop = static_cast<const char*>(slash);
  return size_t(stop - block.data());
}

}  // namespace

namespace {

Result<bool> readBatches(const Path& path, const std::function<void(std::string_view)>& raw,
                         const std::function<bool(std::string_view, bool)>& batch, bool splitArrays) {
  auto f = File::open(path, File::Mode::read);
  if (!f) return fail(f.error());
  enum class at { start, members, after, other } where = at::start;
  // Inside the object: the nesting below the object, and whether the scan is in a string and after a backslash.
  size_t depth = 0;
  bool inString = false, escaped = false;
  std::string out;  // the batch being gathered: "{" and whole members, then the current one's text so far
  out.reserve(kBatch + kBatch / 4);
  out.push_back('{');
  // Where the current member starts in out, and, while its value is an array being split, its text up to the
  // array's "[" (which opens each batch that goes on with it) and whether the batch being gathered does.
  size_t memberAt = 1;
  std::string arrayHead;
  bool inArray = false, continued = false;
  auto send = [&](std::string_view close) {
    out += close;
    const bool taken = batch(out, continued);
    out.clear();
    out.push_back('{');
    continued = false;
    return taken;
  };
  std::span<char> buf = scratchBuffer();
  for (;;) {
    auto n = f->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const std::string_view block(buf.data(), *n);
    raw(block);
    size_t i = 0;
    if (where == at::start) {
      while (i < block.size() && blank(block[i])) ++i;
      if (i == block.size()) continue;
      if (block[i] != '{') {
        where = at::other;
        continue;
      }
      where = at::members;
      ++i;
    }
    if (where == at::members) {
      size_t from = i;  // the part of this block that belongs to the current member
      for (; i < block.size(); ++i) {
        const char c = block[i];
        if (inString) {
          if (escaped) {
            escaped = false;
            continue;
          }
          i = plainRunEnd(block, i);
          if (i == block.size()) break;
          if (block[i] == '\\')
            escaped = true;
          else
            inString = false;
          continue;
        }
        if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          if (depth++ == 0 && c == '[' && splitArrays) {
            out.append(block.substr(from, i + 1 - from));
            from = i + 1;
            arrayHead.assign(out, memberAt);
            inArray = true;
          }
        } else if (c == '}' || c == ']') {
          if (depth > 0) {
            if (--depth == 0) inArray = false;
            continue;
          }
          // The object's end: its last member closes the last batch.
          out.append(block.substr(from, i - from));
          where = send("}") ? at::after : at::other;
          ++i;
          break;
        } else if (c == ',' && depth == 0) {
          out.append(block.substr(from, i - from));
          from = i + 1;
          if (out.size() >= kBatch) {
            if (!send("}")) {
              where = at::other;
              break;
            }
          } else {
            out += ',';
          }
          memberAt = out.size();
        } else if (c == ',' && depth == 1 && inArray && out.size() + (i - from) >= kBatch) {
          // The array goes on in the next batch, which opens as this one's member did.
          out.append(block.substr(from, i - from));
          from = i + 1;
          if (!send("]}")) {
            where = at::other;
            break;
          }
          memberAt = out.size();
          out += arrayHead;
          continued = true;
        }
      }
      if (where == at::members) out.append(block.substr(from));
    }
    if (where == at::after) {
      for (; i < block.size(); ++i)
        if (!blank(block[i])) {
          where = at::other;
          break;
        }
    }
  }
  return where == at::after;
}

}  // namespace

Result<bool> readObjectInBatches(const Path& path, const std::function<void(std::string_view)>& raw,
                                 const std::function<bool(std::string_view)>& batch) {
  return readBatches(
      path, raw, [&](std::string_view b, bool) { return batch(b); }, false);
}

Result<bool> readObjectInBatches(const Path& path, const std::function<void(std::string_view)>& raw,
                                 const std::function<bool(std::string_view batch, bool continued)>& batch) {
  return readBatches(path, raw, batch, true);
}

}  // namespace tarv
