// Where a store keeps the manifests of its channels and its objects, relative to the store's base address.
#pragma once

#include <string>
#include <string_view>

namespace tarv {

// The folder that holds one folder of manifests per channel.
inline constexpr std::string_view kChannelsDir = "channels";

// "channels/<channel>/<platform>.json"
std::string manifestStorePath(std::string_view channel, std::string_view platform);
// "objects/<first two digits>/<sha>"
std::string objectStorePath(std::string_view sha);

}  // namespace tarv
