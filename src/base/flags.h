// Command-line flags. A flag is -name or --name; a value follows as -name=value or as the next argument,
// whatever that argument looks like; a boolean flag alone means true and takes a value only after '='
// (1, t, true, 0, f, false and their capitalised forms). Parsing stops at the first argument that is not a
// flag, at a lone "-", and after a lone "--". -h and -help, with one dash or two, ask for the usage text
// unless a flag of that name is defined.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarv {

// Returned by FlagSet::parse for -h, -help and --help when no such flag is defined.
extern const Error errHelp;

class FlagSet {
 public:
  // program is the name printed in the first usage line, as the program was invoked. dash is how
  // messages and the usage text spell a flag ("-" or "--"); the command line may use either.
  explicit FlagSet(std::string program, std::string dash = "-")
      : program_(std::move(program)), dash_(std::move(dash)) {}

  // Registers a flag; the value the target holds now is its default.
  void stringVar(std::string* target, std::string name, std::string usage);
  // A flag that may be given more than once: each value is appended to target.
  void stringsVar(std::vector<std::string>* target, std::string name, std::string usage);
  void boolVar(bool* target, std::string name, std::string usage);
  // A whole number in decimal digits (a leading minus allowed) from min to max; anything else is an error.
  void intVar(int64_t* target, std::string name, std::string usage, int64_t min, int64_t max);

  // Parses the arguments after the program name. Stops at "--" (consumed), at "-" and at the
  // first argument that is not a flag. Errors carry the one-line description; errHelp on a
  // request for help.
  Result<> parse(std::span<const std::string> args);
  // The arguments left after parsing.
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of PROGRAM:" and every flag in name order with its usage text.
  std::string usage() const;

  // Parses and handles the outcome the way a command line does: on an error the description
  // and the usage go to errOut and the status is 2; on help the usage goes there and the
  // status is 0. Returns -1 when the run goes on.
  template <class Write>
  int parseOrStatus(std::span<const std::string> args, Write&& errOut) {
    auto st = parse(args);
    if (st) return -1;
    if (st.error().is(errHelp)) {
      errOut(usage());
      return 0;
    }
    errOut(st.error().message() + "\n" + usage());
    return 2;
  }

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::string* str = nullptr;  // exactly one of str, boolean, integer and strs is set
    bool* boolean = nullptr;
    int64_t* integer = nullptr;
    int64_t min = 0, max = 0;
    std::string defaultText;  // empty for a zero default
    std::vector<std::string>* strs = nullptr;
  };
  const flag* find(std::string_view name) const;
  // Parses the flag at args[i] and advances i; sets more to false where parsing ends.
  Result<> parseOne(std::span<const std::string> args, size_t& i, bool& more);
  Result<> setInt(const flag& f, std::string_view value) const;

  std::string program_;
  std::string dash_;
  std::vector<flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarv
