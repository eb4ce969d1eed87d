// Where a store keeps the manifests of its channels and its objects, relative to the store's base address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarv {

// The most bytes a channel's manifest (its envelope as served) may take: a larger one is cut off there and
// then fails to parse.
inline constexpr int64_t kManifestLimit = int64_t(64) << 20;

// The folder that holds one folder of manifests per channel.
inline constexpr std::string_view kChannelsDir = "channels";

// "channels/<channel>/<platform>.json"
std::string manifestStorePath(std::string_view channel, std::string_view platform);
// "channels/<channel>/<platform>.timestamp": beside the manifest, and not "*.json", so that nothing that reads a
// channel's manifests takes it for one.
std::string timestampStorePath(std::string_view channel, std::string_view platform);
// The folder, next to a channel's manifests, that keeps every build published there; no updater reads it.
inline constexpr std::string_view kBuildsDir = "builds";
// "channels/<channel>/builds/<platform>/<build>.json"
std::string buildStorePath(std::string_view channel, std::string_view platform, int64_t build);
// The folder of the objects, one folder per first two digits of their SHA-256.
inline constexpr std::string_view kObjectsDir = "objects";
// "objects/<first two digits>/<sha>"
std::string objectStorePath(std::string_view sha);

// Channel and platform names become directory and file names in the store and parts of its addresses: letters
// A-Z and a-z, digits, '.', '-' and '_', and not "." or "..".
bool safeStoreName(std::string_view s);
// The same for a channel, with what is wrong as a message for the player.
Result<> checkChannelName(std::string_view s);
// A store's base address: http:// or https://, a host, a port from 1 to 65535 if any, no query, no fragment, no
// blanks or control characters, no broken %-escape, and not the address of a channel's manifest. The error says
// what is wrong, for the player.
Result<> checkStoreAddress(std::string_view s);

}  // namespace tarv
