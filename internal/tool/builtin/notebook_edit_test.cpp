/*
 * Drives the notebook edit tool on real files and compares the result with whole expected
 * documents. Doc assembles a notebook from cell texts that already have the written layout, so an
 * expected document is the same list with one cell swapped, added or left out, and a change to an
 * untouched cell shows as a text difference. Run turns a reply or an error into one string for the
 * tables. Two further checks look at validity: ExpectNotebook walks the parsed structure, and
 * ExpectSchemaValid asks Python with the nbformat schemas.
 */
#include "internal/tool/builtin/notebook_edit.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <set>

#include "internal/base/json.h"
#include "internal/tool/builtin/confine.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

// Cells in the layout every written notebook has (sorted keys, one blank per level), so a
// notebook built from them is written back unchanged and untouched cells can be compared as
// bytes.
constexpr std::string_view kMarkdown = R"(  {
   "cell_type": "markdown",
   "metadata": {},
   "source": [
    "# Title\n",
    "caf\u00e9 \u003cb\u003e \/ done"
   ]
  })";

// Inside metadata the names are not in sorted order and 1.50 has a trailing zero; parsing and
// printing these values instead of carrying the raw text could lose both.
constexpr std::string_view kCode = R"nb(  {
   "cell_type": "code",
   "execution_count": 3,
   "metadata": {
    "tags": [
     "z",
     "a"
    ],
    "collapsed": false,
    "scale": 1.50
   },
   "outputs": [
    {
     "data": {
      "text/html": [
       "\u003cb\u003ehi\u003c/b\u003e \u0026 more"
      ]
     },
     "metadata": {},
     "output_type": "display_data"
    }
   ],
   "source": [
    "print(1)"
   ]
  })nb";

constexpr std::string_view kRaw = R"(  {
   "cell_type": "raw",
   "metadata": {},
   "source": [
    "raw text"
   ]
  })";

// An empty list needs its own form, since the writer keeps [] on one line. The names in kernelspec
// are not sorted, and nbformat_minor 4 is below the value from which inserted cells get ids.
std::string Doc(const std::vector<std::string_view>& cells) {
  std::string out = "{\n \"cells\": [";
  for (size_t i = 0; i < cells.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += cells[i];
  }
  out += cells.empty() ? "]" : "\n ]";
  out += R"(,
 "metadata": {
  "kernelspec": {
   "name": "python3",
   "display_name": "Python 3",
   "language": "python"
  }
 },
 "nbformat": 4,
 "nbformat_minor": 4
}
)";
  return out;
}

class NotebookEditTest : public ::testing::Test {
 protected:
  // Tests start from three cells, one of each kind: indices 0, 1 and 2 are markdown, code and raw
  // unless a test writes its own file.
  void SetUp() override {
    path_ = dir_.Write("nb.ipynb", Doc({kMarkdown, kCode, kRaw})).string();
  }

  // The directory is both the one writable root and the base for relative paths, so "nb.ipynb" in
  // the arguments means path_. realRoots is applied because NewNotebookEdit expects real roots.
  tool::ToolPtr Tool() const {
    return NewNotebookEdit(realRoots({dir_.path().string()}), dir_.path().string());
  }

  // The empty context has no tracker, so an edit goes through here without a prior read; the last
  // test tries the guard.
  std::string Run(std::string_view args) const {
    tool::CallResult r = Tool()->Execute({}, args);
    return r.ok() ? r.Text : "ERROR: " + r.Err->Text();
  }

  // The structure nbformat 4 requires of what was written.
  void ExpectNotebook(const std::string& text) const {
    auto doc = json::Parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    ASSERT_TRUE(doc->is_object());
    EXPECT_EQ((*doc)["nbformat"], 4);
    ASSERT_TRUE((*doc)["metadata"].is_object());
    ASSERT_TRUE((*doc)["cells"].is_array());
    for (const json::Value& cell : (*doc)["cells"]) {
      ASSERT_TRUE(cell.is_object());
      const std::string type = cell.value("cell_type", "");
      EXPECT_TRUE(type == "code" || type == "markdown" || type == "raw") << type;
      ASSERT_TRUE(cell.contains("metadata") && cell.contains("source"));
      EXPECT_TRUE(cell.at("metadata").is_object());
      ASSERT_TRUE(cell.at("source").is_array());
      for (const json::Value& line : cell.at("source")) EXPECT_TRUE(line.is_string());
      // Code cells must have both members, even if empty or null, and the other types must have
      // neither. The tool follows the same rule when it clears or removes outputs.
      if (type == "code") {
        ASSERT_TRUE(cell.contains("outputs") && cell.contains("execution_count"));
        EXPECT_TRUE(cell.at("outputs").is_array());
        const json::Value& count = cell.at("execution_count");
        EXPECT_TRUE(count.is_null() || count.is_number());
      } else {
        EXPECT_FALSE(cell.contains("outputs")) << type;
        EXPECT_FALSE(cell.contains("execution_count")) << type;
      }
    }
  }

  // Every written notebook validates against the nbformat schema of its own minor version,
  // the one Debian's python3-nbformat ships (installed by the install step).
  static void ExpectSchemaValid(const std::vector<std::string>& paths) {
    // The script picks the schema by the notebook's own minor version, for example
    // nbformat.v4.4.schema.json for nbformat_minor 4. A validation error is an uncaught exception
    // in Python, so the exit status is then not zero.
    std::string cmd =
        "/usr/bin/python3 -c 'import json,os,sys,jsonschema,nbformat\n"
        "for p in sys.argv[1:]:\n"
        "  doc = json.load(open(p))\n"
        "  name = \"nbformat.v4.%d.schema.json\" % doc[\"nbformat_minor\"]\n"
        "  schema = json.load(open(os.path.join(os.path.dirname(nbformat.__file__), \"v4\", name)))\n"
        "  jsonschema.validators.validator_for(schema)(schema).validate(doc)'";
    // Paths go in single quotes for the shell, which works as long as a path has no single quote
    // in it.
    for (const std::string& p : paths) cmd += " '" + p + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(NotebookEditTest, EditsKeepUntouchedCellsByteForByte) {
  constexpr std::string_view kNewMarkdown = R"(  {
   "cell_type": "markdown",
   "metadata": {},
   "source": [
    "a\n",
    "b"
   ]
  })";
  constexpr std::string_view kNewMarkdownFinalLf = R"(  {
   "cell_type": "markdown",
   "metadata": {},
   "source": [
    "a\n",
    "b\n"
   ]
  })";
  constexpr std::string_view kClearedCode = R"(  {
   "cell_type": "code",
   "execution_count": null,
   "metadata": {
    "tags": [
     "z",
     "a"
    ],
    "collapsed": false,
    "scale": 1.50
   },
   "outputs": [],
   "source": [
    "x = 1 \u003c 2\n"
   ]
  })";
  // A retype to markdown removes outputs and execution_count instead of clearing them, and the
  // metadata of the former code cell remains.
  constexpr std::string_view kRetyped = R"(  {
   "cell_type": "markdown",
   "metadata": {
    "tags": [
     "z",
     "a"
    ],
    "collapsed": false,
    "scale": 1.50
   },
   "source": [
    "*note*"
   ]
  })";
  // Empty source text is written as an empty array, not as an array with one empty string.
  constexpr std::string_view kRawEdited = R"(  {
   "cell_type": "raw",
   "metadata": {},
   "source": []
  })";
  constexpr std::string_view kInsertedCode = R"nb(  {
   "cell_type": "code",
   "execution_count": null,
   "metadata": {},
   "outputs": [],
   "source": [
    "print(2)"
   ]
  })nb";
  constexpr std::string_view kInsertedMarkdown = R"(  {
   "cell_type": "markdown",
   "metadata": {},
   "source": [
    "top\n"
   ]
  })";
  struct Case {
    const char* args;
    const char* result;  // after "<action> in <path>"
    std::string want;
  };
  // Besides the modes, the rows use content, new_string and source in place of new_source. A null
  // cell_number with insert counts as not given and prepends, while an insert after cell 2 lands
  // at index 3.
  const Case cases[] = {
      {R"({"path":"nb.ipynb","cell_number":0,"new_source":"a\nb"})",
       "replaced cell source|(cell 0; 3 cells total)", Doc({kNewMarkdown, kCode, kRaw})},
      // A final line feed stays on the last line, so no text is lost.
      {R"({"path":"nb.ipynb","cell_number":0,"new_source":"a\nb\n"})",
       "replaced cell source|(cell 0; 3 cells total)",
       Doc({kNewMarkdownFinalLf, kCode, kRaw})},
      {R"({"path":"nb.ipynb","cell_number":1,"content":"x = 1 < 2\n"})",
       "replaced cell source|(cell 1; 3 cells total)", Doc({kMarkdown, kClearedCode, kRaw})},
      {R"({"path":"nb.ipynb","cell_number":1,"cell_type":"markdown","new_string":"*note*"})",
       "replaced cell source|(cell 1; 3 cells total)", Doc({kMarkdown, kRetyped, kRaw})},
      {R"({"path":"nb.ipynb","cell_number":2,"edit_mode":"replace"})",
       "replaced cell source|(cell 2; 3 cells total)", Doc({kMarkdown, kCode, kRawEdited})},
      {R"nb({"path":"nb.ipynb","cell_number":2,"edit_mode":"insert","cell_type":"code","source":"print(2)"})nb",
       "inserted code cell|(cell 3; 4 cells total)", Doc({kMarkdown, kCode, kRaw, kInsertedCode})},
      {R"({"path":"nb.ipynb","cell_number":null,"edit_mode":"insert","cell_type":"markdown","new_source":"top\n"})",
       "inserted markdown cell|(cell 0; 4 cells total)",
       Doc({kInsertedMarkdown, kMarkdown, kCode, kRaw})},
      {R"({"path":"nb.ipynb","cell_number":1,"edit_mode":"delete"})",
       "deleted cell|(cell 1; 2 cells total)", Doc({kMarkdown, kRaw})},
  };
  std::vector<std::string> written;
  for (const Case& c : cases) {
    // Each row starts from the original notebook, so its indices do not depend on the rows before.
    dir_.Write("nb.ipynb", Doc({kMarkdown, kCode, kRaw}));
    std::string result = c.result;
    const size_t bar = result.find('|');
    // The path is not known until run time, so the bar in the table marks its place: "deleted
    // cell|(cell 1; 2 cells total)" becomes "deleted cell in PATH (cell 1; 2 cells total)".
    result = result.substr(0, bar) + " in " + path_ + " " + result.substr(bar + 1);
    EXPECT_EQ(Run(c.args), result) << c.args;
    EXPECT_EQ(dir_.Read("nb.ipynb"), c.want) << c.args;
    ExpectNotebook(dir_.Read("nb.ipynb"));
    // Results are kept as out0.ipynb, out1.ipynb and so on, because the next row overwrites
    // nb.ipynb; one Python run then validates the whole set.
    written.push_back(dir_.Write("out" + std::to_string(written.size()) + ".ipynb",
                                 dir_.Read("nb.ipynb")).string());
  }
  ExpectSchemaValid(written);
}

// A notebook saved by Jupyter in format 4.5 (one-blank indent, sorted keys, text as it is)
// stays valid after inserts: new cells get fresh ids there.
TEST_F(NotebookEditTest, InsertsIntoA45NotebookGetIds) {
  const std::string path = (dir_.path() / "j45.ipynb").string();
  // Builds five cells with ids c0-x to c4-x, code at even and markdown at odd indices.
  // ensure_ascii=False leaves the Chinese text unescaped, so the tool has to carry plain UTF-8
  // through.
  const std::string make =
      "/usr/bin/python3 -c 'import json,sys\n"
      "cells = []\n"
      "for i in range(5):\n"
      "  c = {\"id\": \"c%d-x\" % i, \"cell_type\": \"markdown\" if i % 2 else \"code\",\n"
      "       \"metadata\": {}, \"source\": [\"第%d格\\n\" % i, \"x = %d\" % i]}\n"
      "  if i % 2 == 0: c.update(outputs=[], execution_count=None)\n"
      "  cells.append(c)\n"
      "doc = {\"cells\": cells, \"metadata\": {\"language_info\": {\"name\": \"python\"}},\n"
      "       \"nbformat\": 4, \"nbformat_minor\": 5}\n"
      "open(sys.argv[1], \"w\", encoding=\"utf-8\").write(\n"
      "  json.dumps(doc, indent=1, sort_keys=True, ensure_ascii=False) + \"\\n\")' '" +
      path + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ExpectSchemaValid({path});
  const tool::ToolPtr tool = Tool();
  // The first insert goes to index 0 and makes six cells; the second goes after index 3 of that
  // new list, to index 4. These are the two positions checked against the id pattern at the end.
  for (const char* args :
       {R"({"path":"j45.ipynb","edit_mode":"insert","cell_number":-1,"cell_type":"code","new_source":"print(1)\n"})",
        R"({"path":"j45.ipynb","edit_mode":"insert","cell_number":3,"cell_type":"markdown","new_source":"# 结论"})"}) {
    tool::CallResult r = tool->Execute({}, args);
    ASSERT_TRUE(r.ok()) << r.Err->Text();
  }
  ExpectSchemaValid({path});
  auto doc = json::Parse(testing::ReadFile(path));
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ((*doc)["cells"].size(), 7u);
  std::set<std::string> ids;
  // A cell without an id adds an empty string: two of them collapse into one entry and lower the
  // count, while a single inserted cell without one fails the pattern check below.
  for (const json::Value& cell : (*doc)["cells"]) ids.insert(cell.value("id", ""));
  EXPECT_EQ(ids.size(), 7u);
  for (size_t i : {0u, 4u}) {
    const std::string id = (*doc)["cells"][i].value("id", "");
    EXPECT_TRUE(RE2::FullMatch(id, "[a-zA-Z0-9-_]{1,64}")) << id;
  }
  // A 4.4 notebook gets no ids.
  ASSERT_TRUE(Tool()->Execute({}, R"({"path":"nb.ipynb","edit_mode":"insert","cell_type":"raw"})").ok());
  // Searching the whole file is enough, as the cells it started with have no id either.
  EXPECT_EQ(testing::ReadFile(path_).find("\"id\""), std::string::npos);
  ExpectSchemaValid({path_});
}

TEST_F(NotebookEditTest, RewritesAnyLayoutSortedAndEscaped) {
  // Keys out of order, compact and odd white space, a literal "<" and "&", escapes of the
  // file's own: keys come out sorted at both levels that are decoded, nested values keep
  // their order and spelling.
  dir_.Write("nb.ipynb",
             "{\"nbformat_minor\":4,\"nbformat\":4,\"metadata\":{\"z\":1,\"a\":[ ]},"
             "\"cells\":[{\"source\":\"<i>&</i>\",\"metadata\":{\"b\":\"\\u00e9\",\"a\":1e2},"
             "\"cell_type\":\"markdown\"},\n  {\"cell_type\":\"markdown\",\"source\":[],"
             "\"metadata\":{}}]}");
  EXPECT_EQ(Run(R"({"path":"nb.ipynb","cell_number":1,"new_source":"x\u2028y"})"),
            "replaced cell source in " + path_ + " (cell 1; 2 cells total)");
  // The edit is to cell 1, yet cell 0 is laid out anew as well: its names are sorted and its < and
  // & are escaped. Its source stays a single string, and in its metadata b stays before a and 1e2
  // keeps its form.
  EXPECT_EQ(dir_.Read("nb.ipynb"), R"({
 "cells": [
  {
   "cell_type": "markdown",
   "metadata": {
    "b": "\u00e9",
    "a": 1e2
   },
   "source": "\u003ci\u003e\u0026\u003c/i\u003e"
  },
  {
   "cell_type": "markdown",
   "metadata": {},
   "source": [
    "x\u2028y"
   ]
  }
 ],
 "metadata": {
  "z": 1,
  "a": []
 },
 "nbformat": 4,
 "nbformat_minor": 4
}
)");
}

TEST_F(NotebookEditTest, RefusalsLeaveTheFileUnchanged) {
  const std::string p = path_;
  struct Case {
    std::string args;
    std::string want;
  };
  // The range rows sit on the edges: with 3 cells, 3 is the first number too high for both modes.
  // -1 is refused for replace but is the prepend value for insert, so insert fails from -2 down.
  // The edit_mode row shows that letter case matters.
  const Case cases[] = {
      {R"({"new_source":"x"})", "path is required"},
      {R"({"path":"nb.ipynb","edit_mode":"Insert"})",
       "edit_mode must be replace, insert, or delete (got \"Insert\")"},
      {R"({"path":"nb.ipynb","cell_number":"1"})",
       "invalid args: field \"cell_number\" must be an integer"},
      {R"({"path":"nb.ipynb","cell_number":1.5})",
       "invalid args: field \"cell_number\" must be an integer"},
      {R"({"path":"nb.ipynb","new_source":"x"})",
       "cell_number or cell_id is required for replace (notebook has 3 cells; pass the 0-based "
       "cell_number)"},
      {R"({"path":"nb.ipynb","edit_mode":"delete"})",
       "cell_number or cell_id is required for delete (notebook has 3 cells; pass the 0-based "
       "cell_number)"},
      {R"({"path":"nb.ipynb","cell_number":3})", "cell_number 3 out of range (notebook has 3 cells)"},
      {R"({"path":"nb.ipynb","cell_number":-1})",
       "cell_number -1 out of range (notebook has 3 cells)"},
      {R"({"path":"nb.ipynb","cell_number":3,"edit_mode":"insert","cell_type":"code"})",
       "cell_number 3 out of range for insert (notebook has 3 cells; use -1 to prepend)"},
      {R"({"path":"nb.ipynb","cell_number":-2,"edit_mode":"insert","cell_type":"code"})",
       "cell_number -2 out of range for insert (notebook has 3 cells; use -1 to prepend)"},
      {R"({"path":"nb.ipynb","edit_mode":"insert"})", "cell_type is required for insert"},
      {R"({"path":"nb.ipynb","cell_id":"nope"})", "no cell with id \"nope\""},
      {R"({"path":"gone.ipynb","cell_number":0})",
       "read " + (dir_ / "gone.ipynb").string() + ": open " + (dir_ / "gone.ipynb").string() +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), "ERROR: " + c.want) << c.args;
    EXPECT_EQ(dir_.Read("nb.ipynb"), Doc({kMarkdown, kCode, kRaw}));
  }
}

TEST_F(NotebookEditTest, DocumentsThatAreNoNotebooks) {
  struct Case {
    const char* content;
    const char* want;
  };
  // The rows go from the outside in: the top-level type, syntax errors, a missing cells member,
  // its type and then the type of an element. A null document reads as an empty object, hence the
  // message about cells.
  const Case cases[] = {
      {"[1]",
       "not valid notebook JSON: json: cannot unmarshal array into Go value of type "
       "map[string]json.RawMessage"},
      {R"({"cells": [1)", "not valid notebook JSON: unexpected end of JSON input"},
      {R"({"cells": []} x)", "not valid notebook JSON: invalid character 'x' after top-level value"},
      {R"({"cells": [tru]})",
       "not valid notebook JSON: invalid character ']' in literal true (expecting 'e')"},
      {"{\"a\":\"line\nbreak\"}", "not valid notebook JSON: invalid character '\\n' in string literal"},
      {R"({"nbformat": 4})", "no \"cells\" array \u2014 not a notebook"},
      {"null", "no \"cells\" array \u2014 not a notebook"},
      {R"({"cells": {}})",
       "cells is not an array of objects: json: cannot unmarshal object into Go value of type "
       "[]map[string]json.RawMessage"},
      {R"({"cells": ["x"]})",
       "cells is not an array of objects: json: cannot unmarshal string into Go value of type "
       "map[string]json.RawMessage"},
  };
  for (const Case& c : cases) {
    dir_.Write("bad.ipynb", c.content);
    // Errors from parsing the notebook are prefixed with its path, unlike errors about the
    // arguments or the cell index, which come without it.
    EXPECT_EQ(Run(R"({"path":"bad.ipynb","cell_number":0})"),
              "ERROR: " + (dir_ / "bad.ipynb").string() + ": " + c.want)
        << c.content;
    EXPECT_EQ(dir_.Read("bad.ipynb"), c.content);
  }
}

TEST_F(NotebookEditTest, SmallNotebooksAndCellIds) {
  // One cell: no target needed.
  dir_.Write("one.ipynb", R"({"cells":[{"cell_type":"code","source":"1","metadata":{}}]})");
  EXPECT_EQ(Run(R"({"path":"one.ipynb","new_source":"2"})"),
            "replaced cell source in " + (dir_ / "one.ipynb").string() + " (cell 0; 1 cells total)");
  // Empty notebook: only the prepend anchor fits.
  dir_.Write("empty.ipynb", R"({"cells":null,"nbformat":4})");
  // The null cells value reads as an empty list. The anchor must be below the cell count, so 0
  // fails here; the next call gives no number, gets the default -1 and writes index 0.
  EXPECT_EQ(Run(R"({"path":"empty.ipynb","edit_mode":"insert","cell_type":"raw","cell_number":0})"),
            "ERROR: cell_number 0 out of range for insert (notebook has 0 cells; use -1 to prepend)");
  EXPECT_EQ(Run(R"({"path":"empty.ipynb","edit_mode":"insert","cell_type":"raw","new_source":"r"})"),
            "inserted raw cell in " + (dir_ / "empty.ipynb").string() + " (cell 0; 1 cells total)");
  EXPECT_EQ(dir_.Read("empty.ipynb"),
            "{\n \"cells\": [\n  {\n   \"cell_type\": \"raw\",\n   \"metadata\": {},\n"
            "   \"source\": [\n    \"r\"\n   ]\n  }\n ],\n \"nbformat\": 4\n}\n");
  // The first cell carrying the id is the one deleted.
  dir_.Write("ids.ipynb",
             R"({"cells":[{"id":"a","cell_type":"raw","metadata":{},"source":[]},)"
             R"({"id":"b","cell_type":"raw","metadata":{},"source":["1"]},)"
             R"({"id":"b","cell_type":"raw","metadata":{},"source":["2"]}]})");
  // cell_id and cell_number disagree, and the id wins: index 1 is deleted, not index 0.
  EXPECT_EQ(Run(R"({"path":"ids.ipynb","cell_id":"b","cell_number":0,"edit_mode":"delete"})"),
            "deleted cell in " + (dir_ / "ids.ipynb").string() + " (cell 1; 2 cells total)");
  const std::string left = dir_.Read("ids.ipynb");
  // The sources "1" and "2" tell the two cells with id b apart.
  EXPECT_NE(left.find("\"2\""), std::string::npos);
  EXPECT_EQ(left.find("\"1\""), std::string::npos);
}

TEST_F(NotebookEditTest, PreviewMatchesTheWriteAndConfinementHolds) {
  const tool::ToolPtr t = Tool();
  auto* previewer = dynamic_cast<const tool::Previewer*>(t.get());
  ASSERT_NE(previewer, nullptr);
  const char* args = R"({"path":"nb.ipynb","cell_number":1,"edit_mode":"delete"})";
  auto change = previewer->Preview(args);
  ASSERT_TRUE(change.ok()) << change.error().Text();
  EXPECT_EQ(change->Path, path_);
  EXPECT_EQ(change->Kind, "modify");
  EXPECT_EQ(change->OldText, Doc({kMarkdown, kCode, kRaw}));
  EXPECT_EQ(change->NewText, Doc({kMarkdown, kRaw}));
  EXPECT_GT(change->Removed, 0);
  // Preview must not write, so the file still has three cells while NewText has two.
  EXPECT_EQ(dir_.Read("nb.ipynb"), Doc({kMarkdown, kCode, kRaw}));

  // A notebook outside the roots: previewed (no root check there), never written.
  testing::TempDir outside;
  // The absolute path keeps this file from being resolved against the work directory. It holds one
  // cell, so the arguments need no index.
  const std::string other = outside.Write("o.ipynb", Doc({kRaw})).string();
  const std::string other_args = json::Write(json::Value{{"path", other}, {"new_source", "x"}}).value();
  EXPECT_TRUE(previewer->Preview(other_args).ok());
  tool::CallResult r = t->Execute({}, other_args);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.Err->Text().find("outside the writable roots"), std::string::npos) << r.Err->Text();
  EXPECT_EQ(outside.Read("o.ipynb"), Doc({kRaw}));

  // The guard refuses a notebook this conversation has not read.
  tool::CallContext ctx;
  // With a tracker that has seen no read, the refusal comes from the write step, after the edit
  // was computed; the message therefore starts with the write prefix.
  ctx.guard = filecas::WithTracker(ctx.guard, filecas::NewTracker());
  r = t->Execute(ctx, args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text().rfind("write " + path_ + ": FS_NOT_OBSERVED: ", 0), 0u) << r.Err->Text();
  EXPECT_EQ(dir_.Read("nb.ipynb"), Doc({kMarkdown, kCode, kRaw}));
}

}  // namespace
}  // namespace vusk::builtin
