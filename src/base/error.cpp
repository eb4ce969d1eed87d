// Error identity, wrapping and the formatter of messages.
#include "base/error.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/unicode.h"

namespace tarv {

const Error errOffline = Error::sentinel("нет связи с сервером обновлений");
const Error errCorrupt = Error::sentinel("скачанное не сходится с манифестом");
const Error errCanceled = Error::sentinel("context canceled");

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::ofKind(const Error& kind, std::string message) {
  Error e(std::move(message));
  e.id_ = kind.id_;
  return e;
}

Error wrapError(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(const Error& target) const {
  if (!target.id_) return false;
  for (const Error* e = this; e; e = e->cause())
    if (e->id_ == target.id_) return true;
  return false;
}

namespace {

void appendQuotedRune(std::string& out, char32_t r, bool invalidByte, unsigned char byte) {
  char buf[16];
  if (invalidByte) {
    std::snprintf(buf, sizeof buf, "\\x%02x", byte);
    out += buf;
    return;
  }
  switch (r) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (isPrintable(r)) {
    appendUTF8(out, r);
  } else if (r < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(r));
    out += buf;
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
    out += buf;
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(r));
    out += buf;
  }
}

std::string argText(const FmtArg& a) {
  if (auto s = std::get_if<std::string_view>(&a.v)) return std::string(*s);
  if (auto i = std::get_if<int64_t>(&a.v)) return std::to_string(*i);
  if (auto e = std::get_if<const Error*>(&a.v)) return (*e)->message();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", std::get<double>(a.v));
  return buf;
}

std::string formatImpl(std::string_view fmt, std::initializer_list<FmtArg> args, const Error** wrapped) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    // Verb with optional width and precision: %5.1f, %.0f.
    size_t j = i + 1;
    while (j < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[j])) || fmt[j] == '.')) ++j;
    if (j == fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    std::string_view spec = fmt.substr(i + 1, j - i - 1);
    char verb = fmt[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    switch (verb) {
      case 'f': {
        double d = 0;
        if (auto p = std::get_if<double>(&a.v))
          d = *p;
        else if (auto q = std::get_if<int64_t>(&a.v))
          d = double(*q);
        char f[16] = "%";
        std::snprintf(f + 1, sizeof f - 1, "%.*sf", int(std::min<size_t>(spec.size(), 8)), spec.data());
        char buf[512];
        std::snprintf(buf, sizeof buf, f, d);
        out += buf;
        break;
      }
      case 'q':
        out += quote(argText(a));
        break;
      case 'w':
        if (auto e = std::get_if<const Error*>(&a.v); e && wrapped && !*wrapped) *wrapped = *e;
        out += argText(a);
        break;
      default:  // s, d, v
        out += argText(a);
    }
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeUTF8(s.substr(i));
    appendQuotedRune(out, r, r == kInvalidRune, static_cast<unsigned char>(s[i]));
    i += n;
  }
  out += '"';
  return out;
}

std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error errorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string msg = formatImpl(fmt, args, &wrapped);
  return wrapped ? wrapError(std::move(msg), *wrapped) : Error(std::move(msg));
}

}  // namespace tarv
