// Checking an object's content while its stored bytes pass, and filing it once they are all there.
#pragma once

#include <optional>
#include <span>

#include "base/fs.h"
#include "manifest/content_check.h"
#include "update/updater.h"

namespace tarv {

// Takes the stored bytes of one object in order, from the first: a "gz" object is decoded into the object path
// + ".tmp", a "raw" one is its own content and stays in the partial file; either is counted and hashed on the
// way, so a complete download is never read back. Errors of feed and finish that say the content cannot be the
// entry's are errCorrupt (wrapping the cause); a local failure to create, write or close the ".tmp" file or to
// file the object is returned as it is.
class unpacker {
 public:
  enum class Source {
    stored,   // the object as the store serves it (decoded when "gz"); a raw one is filed by renaming it
    content,  // the entry's content itself, found elsewhere: copied into the ".tmp" file, its source left alone
  };
  unpacker(const Updater& u, const FileEntry& e, Source source = Source::stored);
  unpacker(const unpacker&) = delete;
  unpacker& operator=(const unpacker&) = delete;
  ~unpacker() { reset(); }

  Result<> feed(std::span<const char> stored);
  // Feeds the first n bytes of a reader or a file (a partial file being resumed), or all of it.
  Result<> feedFrom(Reader& in, int64_t n = kNoLimit);
  Result<> feedFile(const Path& p, int64_t n = kNoLimit);
  // After the last byte: checks size and hash and files the content under its SHA-256; the partial file of
  // stored bytes is then gone (a raw object is the partial file renamed), and on failure it is left to the caller.
  Result<> finish(const Path& partial);
  // Forgets everything fed so far, to start again from the first byte.
  void reset();
  // True when feed or finish failed since the last reset, other than by the disk refusing to take the ".tmp"
  // file's bytes: the stored bytes are not to be resumed.
  bool failed() const { return failed_; }

 private:
  Result<> take(std::span<const char> content);
  Result<> check(Result<> st) {
    if (!st && !st.error().is(errWriteFailed)) failed_ = true;
    return st;
  }

  const FileEntry& e_;
  const Path object_;
  const Path tmp_;
  const bool decode_;        // a "gz" object's stored bytes
  const bool toTmp_;         // written to the ".tmp" file
  std::optional<File> out_;  // the ".tmp" file of a "gz" object
  std::optional<ContentCheck> content_;
  bool failed_ = false;
};

}  // namespace tarv
