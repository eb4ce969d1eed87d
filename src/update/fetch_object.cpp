// Bringing one object from the store: resumable attempts into a partial file, retried with growing pauses.
#include <chrono>

#include "update/state_dir.h"
#include "update/unpacker.h"

namespace tarv {

// A response body whose every chunk is added to the download progress as it arrives.
struct countingReader final : Reader {
  countingReader(Reader& r, const ProgressAdder& add) : r(r), add(add) {}
  Reader& r;
  const ProgressAdder& add;

  Result<size_t> read(std::span<char> buf) override {
    auto n = r.read(buf);
    if (n && *n > 0 && add) add(int64_t(*n));
    return n;
  }
};

namespace {

// Copies at most limit bytes of the body into the file and, chunk by chunk, into the content check; true in
// overflow when the body holds more.
Result<> copyBody(Reader& from, File& to, unpacker& content, int64_t limit, bool& overflow) {
  // One byte more than allowed is asked for, and the chunk that holds it is never written, to tell that the
  // body runs on.
  int64_t seen = 0;
  auto write = [&](std::span<const char> chunk) -> Result<> {
    seen += int64_t(chunk.size());
    if (seen > limit) return {};
    if (auto st = to.write(chunk); !st) return st;
    return content.feed(chunk);
  };
  auto n = copy(from, write, scratchBuffer(), limit + 1);
  if (!n) return fail(n.error());
  overflow = *n > limit;
  return {};
}

// True when a 206 answer's Content-Range ("bytes first-last/total") starts at offset.
bool rangeStartsAt(std::string_view contentRange, int64_t offset) {
  if (!contentRange.starts_with("bytes ")) return false;
  contentRange.remove_prefix(6);
  std::string_view first = contentRange.substr(0, contentRange.find('-'));
  if (first.empty() || first.size() > 18 || first.size() == contentRange.size()) return false;
  int64_t v = 0;
  for (char c : first) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v == offset;
}

}  // namespace

Result<> Updater::fetchObject(const Context& ctx, const ProgressAdder& add, const FileEntry& e) const {
  Result<> st;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0 && !sleep(ctx, std::chrono::seconds(attempt * attempt))) return fail(errCanceled);
    st = tryFetch(ctx, add, e);
    // Wrong content comes back the same however often it is fetched, and a disk that did not take the bytes
    // (full, failing) is no better a few seconds later: neither is tried again, and the bytes kept on disk wait
    // for the next run.
    if (st || st.error().is(errCorrupt) || st.error().is(errWriteFailed) || ctx.cancelled()) break;
  }
  if (st) return st;
  const Error& err = st.error();
  if (err.is(errCorrupt) || !(err.is(errCanceled) || ctx.cancelled()))
    return fail(errorf("не скачать %s: %w", e.Path, err));
  // A transfer cut short by the cancellation reports the cancellation itself, whatever the client called it.
  return err.is(errCanceled) ? st : fail(errCanceled);
}

Result<> Updater::tryFetch(const Context& ctx, const ProgressAdder& add, const FileEntry& e) const {
  Path part = objectPath(e.SHA256);
  part += stateDir::kPartial;

  if (e.Stored == 0) {
    auto f = File::open(part, File::Mode::fresh, 0644);
    if (!f) return fail(f.error());
    if (auto st = f->close(); !st) return st;
  }

  // Only a regular file of our own is resumed; a link or anything else at the name is removed and fetched anew.
  int64_t held = 0;
  if (auto info = lstatPath(part); info && !info->regular) {
    (void)removeAll(part);
  } else if (info && info->size <= e.Stored) {
    held = info->size;
  }

  // Stored bytes that the content check refused, or could not file, are not resumed: the next attempt starts
  // from the first byte. A failure to write them, or their decoded content, is the disk's and keeps them.
  unpacker content(*this, e);
  auto dropIfRefused = [&](Result<> st) -> Result<> {
    if (!st && content.failed()) (void)removePath(part);
    return st;
  };
  if (held < e.Stored) {
    const std::string url = objectURL(Server, e.SHA256);
    // A store that answers a range request with other bytes than asked for gets asked once more for the
    // whole object, in this same attempt: it answered, so a pause would not change its answer. Only a ranged
    // request restarts, and the restart asks for no range, so there is at most one.
    for (;;) {
      HttpRequest req{url, {}};
      if (held > 0) req.headers.emplace_back("Range", format("bytes=%d-", held));
      auto resp = Client->get(ctx, req);
      if (!resp) return fail(resp.error());
      // The body is closed with resp on every path out of this iteration.

      File::Mode mode;
      bool ranged = resp->status == 206 && held > 0;
      content.reset();
      if (ranged) {
        if (!rangeStartsAt(resp->header("Content-Range"), held)) {
          if (auto st = removePath(part); !st) return st;
          held = 0;
          continue;
        }
        // The bytes held go through the content check again before the rest arrives.
        if (auto st = content.feedFile(part, held); !st) return dropIfRefused(st);
        if (add) add(held);
        mode = File::Mode::append;
      } else if (resp->status != 200) {
        return fail(errorf("%s ответил %s", url, resp->statusLine));
      } else {
        // A full answer: the object is written from its first byte, into a file made afresh.
        held = 0;
        mode = File::Mode::fresh;
      }
      auto f = File::open(part, mode, 0644);
      if (!f) return fail(f.error());

      // The partial file never grows past Stored bytes, whatever the body holds.
      Result<> copied;
      bool overflow = false;
      if (resp->body) {
        countingReader reader{*resp->body, add};
        copied = copyBody(reader, *f, content, e.Stored - held, overflow);
      }
      Result<> closed = f->close();
      if (!copied) return dropIfRefused(copied);
      if (!closed) return closed;
      if (!overflow) break;
      resp->body.reset();
      content.reset();
      if (auto st = removePath(part); !st) return st;
      if (ranged) {
        held = 0;
        continue;
      }
      return fail(errorf("%w: %s ответил больше %d байт", errCorrupt, url, e.Stored));
    }
    return dropIfRefused(content.finish(part));
  }
  if (add) add(held);
  Result<> unpacked = unpack(part, e);
  if (!unpacked && !unpacked.error().is(errWriteFailed)) (void)removePath(part);
  return unpacked;
}

}  // namespace tarv
