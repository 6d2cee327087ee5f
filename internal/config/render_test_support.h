// Test helpers for rendered configuration TOML: parsing it with a second, independent reader
// (python3's tomllib) and with toml++, both into JSON, and decoding it over the defaults.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/config/toml_decode.h"
#include "tests/support/temp_dir.h"

namespace vusk::config::render_testing {

struct Parsed {
  bool ok = false;
  json::Value value;
  std::string error;
};

// Runs python3 with a script over the text saved in a file; false when python fails.
inline bool RunPython(const std::string& text, const std::string& script, std::string* output) {
  vusk::testing::TempDir dir;
  const std::string path = dir.Write("doc.toml", text).string();
  const std::string cmd = "python3 -c '" + script + "' '" + path + "' 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    *output = "popen failed";
    return false;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) output->append(buf, n);
  const int status = ::pclose(f);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// tomllib accepts the text.
inline bool PythonAccepts(const std::string& text) {
  std::string out;
  return RunPython(text, "import tomllib,sys; tomllib.load(open(sys.argv[1],\"rb\"))", &out);
}

// The document as python3's tomllib reads it (ok is false when tomllib refuses it).
inline Parsed PythonTOML(const std::string& text) {
  Parsed out;
  std::string stdout_text;
  if (!RunPython(text,
                 "import tomllib,sys,json; "
                 "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))",
                 &stdout_text)) {
    out.error = stdout_text;
    return out;
  }
  try {
    out.value = json::Value::parse(stdout_text);
    out.ok = true;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// Several documents read by one tomllib run (one python start for a whole table of cases):
// per text its JSON, or not ok with tomllib's complaint.
inline std::vector<Parsed> PythonTOMLMany(const std::vector<std::string>& texts) {
  vusk::testing::TempDir dir;
  std::string args;
  for (size_t i = 0; i < texts.size(); ++i) {
    args += " '" + dir.Write("doc" + std::to_string(i) + ".toml", texts[i]).string() + "'";
  }
  const std::string script =
      "import tomllib,sys,json\n"
      "for p in sys.argv[1:]:\n"
      "  try: print(json.dumps(tomllib.load(open(p,\"rb\"))))\n"
      "  except Exception as e: print(json.dumps({\"__error__\": str(e)}))\n";
  std::vector<Parsed> out(texts.size());
  FILE* f = ::popen(("python3 -c '" + script + "'" + args + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  ::pclose(f);
  size_t pos = 0;
  for (Parsed& p : out) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    try {
      p.value = json::Value::parse(text.substr(pos, nl - pos));
      p.ok = !p.value.contains("__error__");
      if (!p.ok) p.error = p.value["__error__"].get<std::string>();
    } catch (const std::exception& e) {
      p.error = e.what();
    }
    pos = nl + 1;
  }
  return out;
}

inline json::Value NodeToJSON(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    json::Value v = json::Value::object();
    for (const auto& [k, child] : *t) v[std::string(k.str())] = NodeToJSON(child);
    return v;
  }
  if (const auto* a = node.as_array()) {
    json::Value v = json::Value::array();
    for (const toml::node& child : *a) v.push_back(NodeToJSON(child));
    return v;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  return "<other>";
}

// The document as toml++ reads it.
inline Parsed CppTOML(const std::string& text) {
  Parsed out;
  Result<toml::table> doc = parseTOMLText(text, "doc.toml");
  if (!doc.ok()) {
    out.error = doc.error().Text();
    return out;
  }
  out.value = NodeToJSON(*doc);
  out.ok = true;
  return out;
}

// Both readers accept the text and read the same values (JSON objects compare key by key).
inline void ExpectSameInBothReaders(const std::string& text) {
  Parsed py = PythonTOML(text);
  Parsed cpp = CppTOML(text);
  ASSERT_TRUE(py.ok) << py.error << "\n" << text;
  ASSERT_TRUE(cpp.ok) << cpp.error << "\n" << text;
  EXPECT_EQ(json::Map::parse(py.value.dump()), json::Map::parse(cpp.value.dump())) << text;
}

// Default() with the text decoded over it.
inline Config DecodeOverDefault(const std::string& text) {
  Config cfg = Default();
  Result<toml::table> doc = parseTOMLText(text, "doc.toml");
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().Text()) << "\n" << text;
  if (!doc.ok()) return cfg;
  Status st = decodeTOMLInto(*doc, &cfg);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
  return cfg;
}

}  // namespace vusk::config::render_testing
