// The store's layout, shared by the updater that reads a store and the publisher that writes one.
#include "manifest/store_layout.h"

#include <charconv>

namespace tarv {

// The names are joined as given: a slash or ".." in them would change the directory reached, and
// safeStoreName tells which names are fit.
std::string manifestStorePath(std::string_view channel, std::string_view platform) {
  return std::string(kChannelsDir) + "/" + std::string(channel) + "/" + std::string(platform) + ".json";
}

std::string timestampStorePath(std::string_view channel, std::string_view platform) {
  return std::string(kChannelsDir) + "/" + std::string(channel) + "/" + std::string(platform) + ".timestamp";
}

std::string buildStorePath(std::string_view channel, std::string_view platform, int64_t build) {
  return std::string(kChannelsDir) + "/" + std::string(channel) + "/" + std::string(kBuildsDir) + "/" +
         std::string(platform) + "/" + std::to_string(build) + ".json";
}

std::string objectStorePath(std::string_view sha) {
  // The first two characters of sha name a subdirectory and the whole of it the file: ab12 lies at
  // ab/ab12.
  return std::string(kObjectsDir) + "/" + std::string(sha.substr(0, 2)) + "/" + std::string(sha);
}

bool safeStoreName(std::string_view s) {
  // Dots pass the character test below, so the two names that mean a directory itself or its
  // parent are refused here.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

Result<> checkChannelName(std::string_view s) {
  // The tests after this one only choose the message; what reaches the last has a character
  // outside the set.
  if (safeStoreName(s)) return {};
  if (s.empty()) return fail(Error("имя канала пустое"));
  if (s == "." || s == "..") return fail(Error("имя канала не может быть «.» или «..»"));
  return fail(Error("в имени канала допустимы только латинские буквы, цифры, точка, дефис и подчёркивание"));
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only s is folded, so prefix must be given in lowercase.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A path of the form .../channels/<name>/<name>.json names one manifest, not the store that holds it.
bool isManifestPath(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!path.ends_with(".json")) return false;
  size_t file = path.rfind('/');
  if (file == std::string_view::npos) return false;
  // With the last slash at 0, file - 1 wraps to npos and the search finds that same slash; the
  // channel == 0 test then refuses it, and also keeps channel - 1 from wrapping.
  size_t channel = path.rfind('/', file - 1);
  if (channel == std::string_view::npos || channel == 0) return false;
  size_t channels = path.rfind('/', channel - 1);
  if (channels == std::string_view::npos) return false;
  // For /channels/beta/win.json, file is 14, channel 9 and channels 0, so the eight characters
  // from 1 are compared.
  return path.substr(channels + 1, channel - channels - 1) == kChannelsDir;
}

}  // namespace

Result<> checkStoreAddress(std::string_view s) {
  // Without the cast, bytes of non-ASCII text would be negative where char is signed and count as
  // control characters.
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return fail(Error("в адресе не должно быть пробелов и управляющих символов"));
  std::string_view rest;
  if (startsWithNoCase(s, "http://"))
    rest = s.substr(7);
  else if (startsWithNoCase(s, "https://"))
    rest = s.substr(8);
  else
    return fail(Error("адрес должен начинаться с http:// или https://"));
  // With "#" and "?" ruled out, the authority below can end only at a slash or at the end of the
  // address.
  if (rest.find('#') != std::string_view::npos) return fail(Error("в адресе склада не бывает фрагмента («#…»)"));
  if (rest.find('?') != std::string_view::npos) return fail(Error("в адресе склада не бывает запроса («?…»)"));
  for (size_t i = 0; i < rest.size(); ++i)
    if (rest[i] == '%' && !(i + 2 < rest.size() && isHex(rest[i + 1]) && isHex(rest[i + 2])))
      return fail(Error("за «%» в адресе должны идти две шестнадцатеричные цифры"));

  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  // A user name and password may come before the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    // An IPv6 literal keeps its colons inside the brackets.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error("в адресе не закрыта скобка «]» после адреса IPv6"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(Error("после «]» в адресе может идти только порт"));
      port = after.substr(1);
      // Kept apart from port, so that a colon with nothing after it is refused instead of passing
      // as no port.
      hasPort = true;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon makes an IPv6 address without brackets fail: ::1 leaves an
    // empty host, fe80::1 the port ":1".
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty()) return fail(Error("в адресе нет имени сервера"));
  if (hasPort) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars would take a minus sign and stop quietly at a letter, hence the digit test; a
    // number too large for int comes back in ec, while 70000 fits and fails the range.
    bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
      return fail(Error("порт должен быть числом от 1 до 65535"));
  }
  if (isManifestPath(path))
    return fail(Error("это адрес файла канала, а нужен адрес склада — без /channels/… в конце"));
  return {};
}

}  // namespace tarv
