// A game root in a temporary directory, and an Updater on it that records what it reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "update/updater.h"

namespace tarv::test {

class GameTest : public ::testing::Test {
 protected:
  GameTest() {
    u.Root = tmp.path() / "game";
    std::filesystem::create_directories(u.dir());
    // Download workers report from several threads at once.
    u.Progress = [this](std::string_view phase, int64_t done, int64_t total) {
      std::lock_guard lock(reportsMu);
      progress.push_back(format("%s %d/%d", phase, done, total));
    };
    u.Status = [this](std::string_view msg) {
      std::lock_guard lock(reportsMu);
      statuses.emplace_back(msg);
    };
  }

  // Files under the game root, by manifest path.
  std::string read(std::string_view rel) const { return tmp.read(format("game/%s", rel)); }
  bool exists(std::string_view rel) const { return tmp.exists(format("game/%s", rel)); }
  // The names in the trash, sorted.
  std::vector<std::string> trashNames() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(u.dir({"trash"}), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Files left anywhere under the root whose name ends in suffix.
  std::vector<std::string> leftovers(std::string_view suffix) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(u.Root))
      if (e.path().string().ends_with(suffix)) out.push_back(e.path().string());
    return out;
  }

  TempDir tmp;
  Updater u;
  std::mutex reportsMu;
  std::vector<std::string> progress;  // "phase done/total"
  std::vector<std::string> statuses;
};

}  // namespace tarv::test
