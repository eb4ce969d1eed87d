// Where a store keeps the manifests of its channels and its objects, relative to the store's base address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarv {

// The most bytes a channel's manifest (its envelope as served) may take: a larger one is cut off there and
// then fails to parse.
inline constexpr int64_t kManifestLimit = int64_t(64) << 20;

// The folder that holds one folder of manifests per channel.
inline constexpr std::string_view kChannelsDir = "channels";

// "channels/<channel>/<platform>.json"
std::string manifestStorePath(std::string_view channel, std::string_view platform);
// The folder, next to a channel's manifests, that keeps every build published there; no updater reads it.
inline constexpr std::string_view kBuildsDir = "builds";
// "channels/<channel>/builds/<platform>/<build>.json"
std::string buildStorePath(std::string_view channel, std::string_view platform, int64_t build);
// The folder of the objects, one folder per first two digits of their SHA-256.
inline constexpr std::string_view kObjectsDir = "objects";
// "objects/<first two digits>/<sha>"
std::string objectStorePath(std::string_view sha);

}  // namespace tarv
