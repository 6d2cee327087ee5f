/*
 * Registers typed flags and parses a command line into them. Each registering call stores the
 * default in a deque for its type, adds a record pointing at that slot and returns a reference to
 * it. Parse writes through those pointers, so callers read the results from the references they
 * already hold, and flags have to be registered before Parse runs. Errors go through Fail, which
 * prints the complaint with the usage text and returns it as a Status.
 */
#include "internal/cli/flags.h"

#include <algorithm>
#include <charconv>

namespace vusk::cli {

bool& FlagSet::Bool(std::string name, bool value, std::string usage) {
  bools_.push_back(value);
  flags_.push_back({std::move(name), std::move(usage), value ? "true" : "false", Kind::Bool});
  // The value is pushed before its address is taken, and a deque's push_back leaves references to
  // older elements valid, so neither this pointer nor the caller's reference dangles.
  flags_.back().b = &bools_.back();
  return bools_.back();
}

std::string& FlagSet::String(std::string name, std::string value, std::string usage) {
  strings_.push_back(value);
  flags_.push_back({std::move(name), std::move(usage), "\"" + value + "\"", Kind::String});
  flags_.back().s = &strings_.back();
  return strings_.back();
}

int& FlagSet::Int(std::string name, int value, std::string usage) {
  ints_.push_back(value);
  flags_.push_back({std::move(name), std::move(usage), std::to_string(value), Kind::Int});
  flags_.back().i = &ints_.back();
  return ints_.back();
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// False for an unregistered name too. True even if the value given equals the default, which tells
// "-n 0" from no flag.
bool FlagSet::Set(std::string_view name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return f.set;
  return false;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, so flags_ itself keeps its registration order.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::String) out += " string";
    if (f->kind == Kind::Int) out += " int";
    out += "\n    \t" + f->usage;
    // Zero defaults are left out of the listing: an int 0 shows nothing, a 5 shows "(default 5)".
    // String defaults were stored with their quotes, so the empty one is compared as two quote
    // characters.
    bool zero = f->kind == Kind::Bool ? f->default_text == "false"
                : f->kind == Kind::String ? f->default_text == "\"\""
                                          : f->default_text == "0";
    if (!zero) out += " (default " + f->default_text + ")";
    out += "\n";
  }
  return out;
}

// An empty complaint stands for a help request: the usage is printed alone and the error gets a
// fixed text.
Status FlagSet::Fail(const std::string& complaint) {
  std::string text = complaint.empty() ? Usage() : complaint + "\n" + Usage();
  std::fputs(text.c_str(), out_);
  return Error::New(complaint.empty() ? "flag: help requested" : complaint);
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters, so it counts as an ordinary word and ends the
    // flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view body = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    // One or two dashes are already gone here, so "---x" (left with "-x") and "-=x" are rejected.
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return Fail("bad flag syntax: " + arg);
    std::string_view name = body, value;
    bool has_value = false;
    // Only the first "=" splits: "--env=K=V" gives the name "env" and the value "K=V".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Reached only when no such flag is registered, so a command may define its own "h" or
      // "help".
      if (name == "h" || name == "help") return Fail("");
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (f->kind == Kind::Bool) {
      // A boolean never takes the next word: "-check false" sets it to true, and "false" then ends
      // the flags.
      if (!has_value || value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        *f->b = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "False") {
        *f->b = false;
      } else {
        return Fail("invalid boolean value \"" + std::string(value) + "\" for -" + f->name);
      }
    } else {
      std::string v;
      if (has_value) {
        v = std::string(value);
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, so "-n -5" works. The extra increment
        // keeps the loop from reading it again as a flag.
        v = args[++i];
      } else {
        return Fail("flag needs an argument: -" + f->name);
      }
      if (f->kind == Kind::String) {
        *f->s = v;
      } else {
        int n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // from_chars stops at the first character that doesn't fit, so the end check refuses
        // "12x"; empty and out-of-range values set ec.
        if (ec != std::errc() || end != v.data() + v.size())
          return Fail("invalid value \"" + v + "\" for flag -" + f->name + ": parse error");
        *f->i = n;
      }
    }
    f->set = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace vusk::cli
