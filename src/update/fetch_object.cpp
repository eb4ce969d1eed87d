// Bringing one object from the store: resumable attempts into a partial file, retried with growing pauses.
#include <chrono>
#include <memory>

#include "update/updater.h"

namespace tarv {

// A response body whose every chunk is added to the download progress as it arrives.
struct countingReader {
  HttpBody* r;
  const ProgressAdder& add;

  Result<size_t> Read(std::span<char> buf) {
    auto n = r->read(buf);
    if (n && *n > 0 && add) add(int64_t(*n));
    return n;
  }
};

namespace {

constexpr size_t kBufSize = size_t(1) << 20;

std::span<char> copyBuffer() {
  thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufSize);
  return {buf.get(), kBufSize};
}

Status copyBody(countingReader& from, File& to) {
  const std::span<char> buf = copyBuffer();
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto st = to.write(buf.first(*n)); !st) return st;
  }
}

}  // namespace

Status Updater::fetchObject(const Context& ctx, const ProgressAdder& add, const FileEntry& e) const {
  tarv::Status st;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0 && !sleep(ctx, std::chrono::seconds(attempt * attempt))) return fail(errCanceled);
    st = tryFetch(ctx, add, e);
    if (st || st.error().is(errCorrupt) || ctx.cancelled()) break;
  }
  if (st) return st;
  const Error& err = st.error();
  if (err.is(errCorrupt) || !(err.is(errCanceled) || ctx.cancelled()))
    return fail(errorf("не скачать %s: %w", e.Path, err));
  // A transfer cut short by the cancellation reports the cancellation itself, whatever the client called it.
  return err.is(errCanceled) ? st : fail(errCanceled);
}

Status Updater::tryFetch(const Context& ctx, const ProgressAdder& add, const FileEntry& e) const {
  Path part = objectPath(e.SHA256);
  part += ".part";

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

  if (held < e.Stored) {
    const std::string url = objectURL(Server, e.SHA256);
    HttpRequest req{url, {}};
    if (held > 0) req.headers.emplace_back("Range", format("bytes=%d-", held));
    auto resp = Client->get(ctx, req);
    if (!resp) return fail(resp.error());
    // The body is closed with resp on every path out of this block.

    File::Mode mode;
    if (resp->status == 206 && held > 0) {
      if (add) add(held);
      mode = File::Mode::append;
    } else if (resp->status != 200) {
      return fail(errorf("%s ответил %s", url, resp->statusLine));
    } else {
      // A full answer: the object is written from its first byte, into a file made afresh.
      mode = File::Mode::fresh;
    }
    auto f = File::open(part, mode, 0644);
    if (!f) return fail(f.error());

    tarv::Status copied;
    if (resp->body) {
      countingReader reader{resp->body.get(), add};
      copied = copyBody(reader, *f);
    }
    tarv::Status closed = f->close();
    if (!copied) return copied;
    if (!closed) return closed;
  } else if (add) {
    add(held);
  }

  tarv::Status unpacked = unpack(part, e);
  tarv::Status removed = removePath(part);
  if (!unpacked) return unpacked;
  return removed;
}

}  // namespace tarv
