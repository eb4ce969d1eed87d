// Command-line flags: parsing (syntax in flags.h) and the usage text.
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace tarv {

const Error errHelp = Error::sentinel("flag: help requested");

namespace {

// The spellings a boolean value may take.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::stringVar(std::string* target, std::string name, std::string usage) {
  flags_.push_back(
      {std::move(name), std::move(usage), target, nullptr, nullptr, 0, 0, target->empty() ? "" : quote(*target)});
}

void FlagSet::stringsVar(std::vector<std::string>* target, std::string name, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), nullptr, nullptr, nullptr, 0, 0, "", target});
}

void FlagSet::boolVar(bool* target, std::string name, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), nullptr, target, nullptr, 0, 0, *target ? "true" : ""});
}

void FlagSet::intVar(int64_t* target, std::string name, std::string usage, int64_t min, int64_t max) {
  flags_.push_back(
      {std::move(name), std::move(usage), nullptr, nullptr, target, min, max, *target ? format("%d", *target) : ""});
}

const FlagSet::flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

Result<> FlagSet::parse(std::span<const std::string> args) {
  rest_.clear();
  size_t i = 0;
  for (bool more = true; more;)
    if (auto st = parseOne(args, i, more); !st) return st;
  rest_.assign(args.begin() + i, args.end());
  return {};
}

Result<> FlagSet::parseOne(std::span<const std::string> args, size_t& i, bool& more) {
  more = false;
  if (i >= args.size()) return {};
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') return {};
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      return {};
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(errorf("bad flag syntax: %s", s));

  ++i;
  bool hasValue = false;
  std::string_view value;
  if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }

  const flag* f = find(name);
  if (!f) {
    if (name == "help" || name == "h") return fail(errHelp);
    return fail(errorf("flag provided but not defined: %s%s", dash_, name));
  }

  if (f->boolean) {
    if (!hasValue) {
      *f->boolean = true;
    } else if (auto b = parseBool(value)) {
      *f->boolean = *b;
    } else {
      return fail(errorf("invalid boolean value %q for %s%s: parse error", value, dash_, name));
    }
  } else {
    // The value may be the next argument, whatever it looks like.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(errorf("flag needs an argument: %s%s", dash_, name));
    if (f->integer) {
      if (auto st = setInt(*f, value); !st) return st;
    } else if (f->strs) {
      f->strs->emplace_back(value);
    } else {
      *f->str = std::string(value);
    }
  }
  more = true;
  return {};
}

Result<> FlagSet::setInt(const flag& f, std::string_view value) const {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec == std::errc::invalid_argument || end != value.data() + value.size())
    return fail(errorf("invalid value %q for %s%s: not a whole number", value, dash_, f.name));
  if (ec == std::errc::result_out_of_range || n < f.min || n > f.max) {
    const std::string range = f.max == std::numeric_limits<int64_t>::max() ? format("%d or more", f.min)
                                                                           : format("from %d to %d", f.min, f.max);
    return fail(errorf("invalid value %q for %s%s: out of range, must be %s", value, dash_, f.name, range));
  }
  *f.integer = n;
  return {};
}

std::string FlagSet::usage() const {
  std::string out = format("Usage of %s:\n", program_);
  std::vector<const flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &flag::name);
  for (const flag* f : sorted) {
    std::string line = "  " + dash_ + f->name;
    // A name in back quotes inside the usage text names the value; otherwise its type does.
    std::string text = f->usage;
    std::string valueName = f->boolean ? "" : f->integer ? "int" : "string";
    if (auto open = text.find('`'); open != std::string::npos) {
      if (auto close = text.find('`', open + 1); close != std::string::npos) {
        valueName = text.substr(open + 1, close - open - 1);
        text = text.substr(0, open) + valueName + text.substr(close + 1);
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    // A short flag keeps its usage on the same line; the rest get it on the next, indented.
    line += line.size() <= 3 + dash_.size() ? "\t" : "\n    \t";
    for (char c : text) {
      if (c == '\n')
        line += "\n    \t";
      else
        line += c;
    }
    if (!f->defaultText.empty()) line += " (default " + f->defaultText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace tarv
