// Command-line flags of the sub-commands, parsed the way the usage texts describe them:
// "-name" or "--name", "-name=value" or "-name value" (booleans take only the "=" form), parsing
// stops at the first word that is not a flag or after "--". An unknown flag or a help request
// ("-h", "-help") writes the complaint and the flag listing to the error output and fails.
//   FlagSet fs("upgrade");
//   bool& check = fs.Bool("check", false, "check for updates without installing");
//   if (!fs.Parse(args).ok()) return 2;
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  bool& Bool(std::string name, bool value, std::string usage);
  std::string& String(std::string name, std::string value, std::string usage);
  int& Int(std::string name, int value, std::string usage);

  // Fails with "flag: help requested" for -h/-help, else with the complaint it printed.
  Status Parse(const std::vector<std::string>& args);
  // The words after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool Set(std::string_view name) const;

  void SetOutput(std::FILE* out) { out_ = out; }
  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { Bool, String, Int };
  struct Flag {
    std::string name, usage, default_text;
    Kind kind;
    bool* b = nullptr;
    std::string* s = nullptr;
    int* i = nullptr;
    bool set = false;
  };
  Flag* Find(std::string_view name);
  Status Fail(const std::string& complaint);

  std::string name_;
  // Deques keep the references handed out stable as flags are added.
  std::deque<Flag> flags_;
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<int> ints_;
  std::vector<std::string> rest_;
  std::FILE* out_ = stderr;
};

}  // namespace vusk::cli
