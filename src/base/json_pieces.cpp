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

Result<bool> readObjectInBatches(const Path& path, const std::function<void(std::string_view)>& raw,
                                 const std::function<bool(std::string_view)>& batch) {
  auto f = File::open(path, File::Mode::read);
  if (!f) return fail(f.error());
  enum class at { start, members, after, other } where = at::start;
  // Inside the object: the nesting below the object, and whether the scan is in a string and after a backslash.
  size_t depth = 0;
  bool inString = false, escaped = false;
  std::string out;  // the batch being gathered: "{" and whole members, then the current one's text so far
  out.reserve(kBatch + kBatch / 4);
  out.push_back('{');
  auto send = [&] {
    out += '}';
    const bool taken = batch(out);
    out.clear();
    out.push_back('{');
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
          ++depth;
        } else if (c == '}' || c == ']') {
          if (depth > 0) {
            --depth;
            continue;
          }
          // The object's end: its last member closes the last batch.
          out.append(block.substr(from, i - from));
          where = send() ? at::after : at::other;
          ++i;
          break;
        } else if (c == ',' && depth == 0) {
          out.append(block.substr(from, i - from));
          from = i + 1;
          if (out.size() >= kBatch) {
            if (!send()) {
              where = at::other;
              break;
            }
          } else {
            out += ',';
          }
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

}  // namespace tarv
