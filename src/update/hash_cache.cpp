// Reading hashes.json a batch of records at a time: at 200,000 files its text is tens of megabytes.
#include "base/json_pieces.h"
#include "platform/crypto.h"
#include "update/updater.h"

namespace tarv {

Result<std::string> loadHashCache(const Path& path, HashCache* cache) {
  Sha256 digest;
  bool quick = true;  // every batch went through the quick reader
  auto read = readObjectInBatches(
      path, [&](std::string_view block) { digest.update(block); },
      [&](std::string_view batch) {
        if (cache) quick = json::parseQuick(batch, *json::sinkFor(*cache));
        return quick;
      });
  if (cache && (!read || !*read)) cache->clear();
  if (!read) return fail(read.error());
  if (*read) return digest.hexDigest();
  // Any other text is decoded whole, as the full reader's rules and messages need it.
  auto text = readFileText(path);
  if (!text) return fail(text.error());
  if (cache) (void)decodeJSON(*text, *cache);
  return sha256Hex(*text);
}

}  // namespace tarv
