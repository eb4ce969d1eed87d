// Values fixed when the updater is built.
#pragma once

#include <chrono>

namespace tarv {

extern const char* const buildVersion;
extern const char* const defaultServer;
extern const char* const publicKey;
// Further signing keys and the root keys, each a ';'-separated list of keys as publicKey is written.
extern const char* const signingKeys;
extern const char* const rootKeys;
extern const char* const defaultChannel;
// A response body that sends nothing for this long fails its transfer.
extern const std::chrono::milliseconds bodyIdleLimit;

}  // namespace tarv
