/*
 * Counts the stored bytes, unpacks gzip when asked, and hashes and counts each decoded piece
 * before handing it on, so one pass yields both sizes and the digest.
 */
#include "manifest/content_check.h"

namespace tarv {

ContentCheck::ContentCheck(bool gz) {
  if (gz) gz_.emplace();
}

Result<> ContentCheck::feed(std::span<const char> stored, const ByteSink& content) {
  stored_ += int64_t(stored.size());
  auto take = [&](std::span<const char> c) -> Result<> {
    sha_.update(c);
    size_ += int64_t(c.size());
    return content ? content(c) : Result<>();
  };
  if (!gz_) return take(stored);
  return gz_->feed(stored, take);
}

Result<> ContentCheck::finish() const { return gz_ ? gz_->finish() : Result<>(); }

}  // namespace tarv
