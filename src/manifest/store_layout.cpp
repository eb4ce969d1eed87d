// The store's layout, shared by the updater that reads a store and the publisher that writes one.
#include "manifest/store_layout.h"

namespace tarv {

std::string manifestStorePath(std::string_view channel, std::string_view platform) {
  return std::string(kChannelsDir) + "/" + std::string(channel) + "/" + std::string(platform) + ".json";
}

std::string buildStorePath(std::string_view channel, std::string_view platform, int64_t build) {
  return std::string(kChannelsDir) + "/" + std::string(channel) + "/" + std::string(kBuildsDir) + "/" +
         std::string(platform) + "/" + std::to_string(build) + ".json";
}

std::string objectStorePath(std::string_view sha) {
  return std::string(kObjectsDir) + "/" + std::string(sha.substr(0, 2)) + "/" + std::string(sha);
}

}  // namespace tarv
