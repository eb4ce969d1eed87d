// The path policy: the form every manifest path must have on all platforms, and the player's own paths.
#include "manifest/path_policy.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "manifest/ascii_case.h"

namespace tarv {

using namespace detail;

namespace {

// Whether cleaning the path (collapsing repeated slashes, dropping "." elements, resolving ".." against
// the name before it, dropping a trailing slash, "." for nothing) would leave it as it is. For a path
// that is not rooted and does not begin with "..", that holds exactly when it is "." or every element
// between slashes is a name: not empty, not ".", not "..".
bool isClean(std::string_view p) {
  if (p == ".") return true;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view el = p.substr(start, end - start);
    if (el.empty() || el == "." || el == "..") return false;
    if (end == p.size()) return true;
    start = end + 1;
  }
}

// A name that Windows reads as a device wherever it stands: the part before the first dot, trailing blanks
// ignored, in any letter case (aux.txt, Con, nul.tar.gz).
bool isDeviceName(std::string_view el) {
  std::string_view base = el.substr(0, el.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  if (base.size() > 7 || base.size() < 3) return false;
  // Only an ASCII letter turns into the first letter of a device's name.
  if (const char first = asciiUpper(base[0]);
      static_cast<unsigned char>(first) < 0x80 && std::string_view("CPANL").find(first) == std::string_view::npos)
    return false;
  const std::string up = toUpper(base);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  if (!up.starts_with("COM") && !up.starts_with("LPT")) return false;
  const std::string_view num = std::string_view(up).substr(3);
  return (num.size() == 1 && num[0] >= '0' && num[0] <= '9') || num == "\u00B9" || num == "\u00B2" || num == "\u00B3";
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeUTF8(s.substr(i)).second;
  return n;
}

// The shape of a short name Windows generates for a long one (MP_SES~1.YAM, PROGRA~1): on a volume with
// short names it may already name another file, so which file it reaches depends on the volume.
bool isShortNameAlias(std::string_view el) {
  const size_t dot = el.find('.');
  const std::string_view base = el.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : el.substr(dot + 1);
  const size_t tilde = base.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == base.size()) return false;
  if (ext.find('.') != std::string_view::npos || runeCount(base) > 8 || runeCount(ext) > 3) return false;
  return std::all_of(base.begin() + tilde + 1, base.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An element that Win32 takes as written: it strips trailing dots and blanks, and reads device names and
// (on volumes with short names) 8.3 shapes as something else.
bool portableName(std::string_view el) {
  if (el.ends_with('.') || el.ends_with(' ')) return false;
  return !isDeviceName(el) && !isShortNameAlias(el);
}

bool validForm(std::string_view p) {
  if (p.empty() || p.starts_with('/')) return false;
  // Every system call stops at a NUL, and no control character belongs in a file name.
  static constexpr auto kRefused = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (unsigned char c : std::string_view("\\:<>\"|?*\x7F")) t[c] = true;
    return t;
  }();
  if (std::any_of(p.begin(), p.end(), [](char c) { return kRefused[static_cast<unsigned char>(c)]; })) return false;
  if (p == ".." || p.starts_with("../")) return false;
  if (!isClean(p)) return false;
  // "." is clean, but names the game root itself; the element rule below refuses it with the rest.
  for (size_t start = 0; start <= p.size();) {
    const size_t end = std::min(p.find('/', start), p.size());
    if (!portableName(p.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// The protected entries are at most 19 bytes and a character never changes case to nothing, so the case
// forms of the first 20 characters decide every comparison; `whole` tells whether that was all.
constexpr size_t kCompareChars = 20;

bool matchesProtected(std::string_view folded, bool whole, std::string_view prot) {
  return (whole && folded == prot) || (prot.ends_with('/') && folded.starts_with(prot));
}

}  // namespace

bool isPlayerPath(std::string_view path) {
  // NTFS compares names by their simple uppercase (ı and ſ reach I and S); the rules compare lowercase.
  static const auto upperProtected = [] {
    std::vector<std::string> up;
    for (std::string_view prot : protectedPaths) up.push_back(toUpper(prot));
    return up;
  }();
  auto matches = [&](std::string_view lower, std::string_view upper, bool whole) {
    for (size_t i = 0; i < std::size(protectedPaths); ++i) {
      if (matchesProtected(lower, whole, protectedPaths[i]) || matchesProtected(upper, whole, upperProtected[i]))
        return true;
    }
    return false;
  };
  if (const std::string_view head = path.substr(0, kCompareChars); isASCII(head)) {
    char lower[kCompareChars], upper[kCompareChars];
    std::transform(head.begin(), head.end(), lower, asciiLower);
    std::transform(head.begin(), head.end(), upper, asciiUpper);
    return matches({lower, head.size()}, {upper, head.size()}, head.size() == path.size());
  }
  // Beyond ASCII, a path whose first character cannot begin a protected path in either case is none of them.
  const char32_t first = decodeUTF8(path).first;
  if (std::none_of(std::begin(protectedPaths), std::end(protectedPaths), [&](std::string_view prot) {
        return simpleLower(first) == char32_t(prot[0]) || simpleUpper(first) == char32_t(asciiUpper(prot[0]));
      }))
    return false;
  size_t cut = 0;
  for (size_t n = 0; n < kCompareChars && cut < path.size(); ++n) cut += decodeUTF8(path.substr(cut)).second;
  return matches(toLower(path.substr(0, cut)), toUpper(path.substr(0, cut)), cut == path.size());
}

Result<> checkPath(std::string_view path) {
  if (!validForm(path)) return fail(errorf("недопустимый путь в манифесте: %q", path));
  if (isPlayerPath(path)) return fail(errorf("манифест лезет в файлы игрока: %s", path));
  return {};
}

}  // namespace tarv
