// The check of stored bytes against the content that names them: decoded by their encoding, counted and hashed
// as they pass, so that nothing is read twice. The updater checks what it downloads with it, the publisher what
// a store holds, whole objects and each chunk of one alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/gzip.h"
#include "base/reader.h"
#include "platform/crypto.h"

namespace tarv {

class ContentCheck {
 public:
  // gz: the stored bytes are gzip, one or more members; otherwise they are the content itself.
  explicit ContentCheck(bool gz);
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  // The next stored bytes, in order. Each piece of content, once counted and hashed, also goes to content when
  // given; its error is returned as it is. Any other error: the stored bytes cannot be decoded.
  Result<> feed(std::span<const char> stored, const ByteSink& content = {});
  // After the last stored byte: an error when a gzip stream ends within a member.
  Result<> finish() const;

  int64_t stored() const { return stored_; }
  int64_t size() const { return size_; }
  // Of the content; the check must not be fed afterwards.
  std::array<unsigned char, 32> digest() { return sha_.digest(); }
  std::string hexDigest() { return sha_.hexDigest(); }

 private:
  std::optional<GzipDecoder> gz_;
  Sha256 sha_;
  int64_t stored_ = 0, size_ = 0;
};

}  // namespace tarv
