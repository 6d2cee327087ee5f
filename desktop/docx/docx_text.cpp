/*
 * Turns an open DOCX descriptor or archive into plain text. The descriptor route checks the file,
 * the raw archive and its entry list in that order, then joins the archive route. That route
 * indexes entries by slash-normalised name, then gathers text from the main document and the parts
 * its relationships name, in that order. Each part is parsed into a tree and walked by two
 * callbacks sharing the text, the table depth and the open paragraphs. Two limits run across all
 * parts, one on declared sizes and one on gathered text. Normalisation comes last, and an empty
 * result becomes an error.
 */
#include "desktop/docx/docx_text.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

// No pugi::parse_doctype: a DTD is skipped whole, and pugixml never expands a declared entity.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata;

using entryIndex = std::map<std::string, const docxZipEntry*, std::less<>>;

// Entry names and relationship targets both pass through here, so "word\document.xml" and
// "word/document.xml" meet under one index key and count as duplicates.
std::string SlashName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Cuts the prefix up to the last colon, so "w:p" and "p" both give "p"; the namespace behind the
// prefix is not looked at. The view points into the caller's string, so it must not outlive the
// document that owns the name.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The entry's bytes, at most `max` (its declared size plus one, so a longer part cannot hide).
Result<std::string> ReadEntry(const docxArchive& archive, const docxZipEntry& entry, uint64_t max) {
  zip_file_t* file = zip_fopen_index(archive.handle.get(), entry.index, 0);
  if (file == nullptr) return Error::New(std::string("open ") + entry.name + ": " + zip_strerror(archive.handle.get()));
  // Closes the entry on every way out, including the error return inside the loop.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
  std::string out;
  char buf[1 << 16];
  while (out.size() < max) {
    // The request is capped by what is left of `max`, so `out` can reach `max` but not pass it,
    // whatever size the entry really has.
    const zip_int64_t got = zip_fread(file, buf, std::min<uint64_t>(sizeof buf, max - out.size()));
    if (got < 0) return Error::New(std::string("read ") + entry.name + ": " + zip_file_strerror(file));
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// The document gets its own copy of the bytes. Whitespace-only text nodes are kept, because a run
// may hold nothing but the space between two words. Line ends are not converted by these options;
// normalizeMaterialText unifies them later.
Status Parse(pugi::xml_document& doc, const std::string& bytes) {
  const pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), kParseOptions);
  if (!parsed) return Error::New(parsed.description());
  return Ok();
}

// Visits the nodes in document order without recursion (a hostile part may nest deeply):
// `start` on the way in, `end` on the way out; a false return stops the walk.
template <typename Start, typename End>
Status WalkXML(const pugi::xml_document& doc, Start start, End end) {
  // For <a><b/><c/></a> the calls are start a, start b, end b, start c, end c, end a. A leaf gets
  // both calls, which PartText relies on to balance its cell count and paragraph stack. An empty
  // document gets none.
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (auto s = start(node); !s.ok()) return s;
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    // Climbs from a finished node until one has a next sibling; each node left on the way gets its
    // `end` call here.
    while (node) {
      if (auto s = end(node); !s.ok()) return s;
      if (node.next_sibling()) {
        node = node.next_sibling();
        break;
      }
      node = node.parent();
      // The document node is the root of the climb, not an element: it ends the walk without an
      // `end` call of its own.
      if (node == doc) node = pugi::xml_node();
    }
  }
  return Ok();
}

Result<std::vector<std::string>> RelatedTextParts(const docxArchive& archive, const docxZipEntry& rels,
                                                  const entryIndex& index) {
  // Judged by the declared size, before anything is decompressed.
  if (rels.uncompressedSize > kMaxDOCXRelationshipsBytes) return Error::New("DOCX 关系文件超过 1MB 限制");
  const std::string bytes = VUSK_TRY(ReadEntry(archive, rels, kMaxDOCXRelationshipsBytes + 1));
  pugi::xml_document doc;
  if (auto parsed = Parse(doc, bytes); !parsed.ok()) {
    return Error::Wrap("解析 DOCX 关系文件", std::move(parsed).error());
  }
  std::vector<std::string> out;
  // Remembers names already listed, so a part named by two relationships is read once, at the
  // place of the first.
  std::set<std::string> kept;
  auto start = [&](const pugi::xml_node& node) -> Status {
    if (node.type() != pugi::node_element || LocalName(node.name()) != "Relationship") return Ok();
    std::string type, target, mode;
    for (const pugi::xml_attribute& a : node.attributes()) {
      const std::string_view local = LocalName(a.name());
      if (local == "Type") type = a.value();
      if (local == "Target") target = a.value();
      if (local == "TargetMode") mode = a.value();
    }
    // An external target is an address outside the package, not a part. The mode is compared
    // without regard to case, so "EXTERNAL" is passed over too.
    if (ToLowerASCII(mode) == "external") return Ok();
    static constexpr std::string_view kTextTypes[] = {"/header", "/footer", "/footnotes", "/endnotes"};
    // Matching the end of the type makes the namespace in front of it irrelevant;
    // ".../relationships/styles" matches none of the four and is skipped.
    const bool text_type = std::any_of(std::begin(kTextTypes), std::end(kTextTypes),
                                       [&](std::string_view suffix) { return std::string_view(type).ends_with(suffix); });
    if (!text_type) return Ok();
    // Targets are relative to word/. "./sub/../footnotes.xml" becomes "word/footnotes.xml", while
    // "../customXml/header1.xml" leaves the folder and fails the name check below. Cleaning must
    // come before that check.
    std::string name = fileutil::CleanPath("word/" + SlashName(target));
    if (docxAllowedTextPart(name) && index.contains(name) && kept.insert(name).second) out.push_back(name);
    return Ok();
  };
  VUSK_TRY(WalkXML(doc, start, [](const pugi::xml_node&) { return Ok(); }));
  return out;
}

Error TooMuchText() { return Error::New("DOCX 提取文本超过 20MB 限制", std::string(kDOCXTextTooLargeCode)); }

// A style sheet beyond this is not read for headings: the text is read all the same.
constexpr uint64_t kMaxStylesBytes = 8 << 20;

// Gives "" both for a missing attribute and for a null node, so callers can chain it onto Child
// without testing in between.
std::string AttributeValue(const pugi::xml_node& node, std::string_view local) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (LocalName(a.name()) == local) return a.value();
  }
  return "";
}

// Looks at direct children and returns a null node when none fits. A null node has no children, so
// nested calls such as the one for pPr and outlineLvl stay valid when the outer element is absent.
pugi::xml_node Child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

// The heading level of each paragraph style of word/styles.xml: Word's "heading 1" …
// "heading 9" (whatever the style's id, "Heading1" or "1"), "Title" as 1, or the outline level
// the style or one it is based on gives.
using headingStyles = std::map<std::string, int, std::less<>>;
// An absent, oversized, unreadable or malformed style sheet gives an empty map rather than an
// error, which leaves style-based paragraphs unmarked.
headingStyles HeadingStyles(const docxArchive& archive, const entryIndex& index) {
  headingStyles out;
  auto found = index.find("word/styles.xml");
  if (found == index.end() || found->second->uncompressedSize > kMaxStylesBytes) return out;
  auto bytes = ReadEntry(archive, *found->second, found->second->uncompressedSize + 1);
  pugi::xml_document doc;
  if (!bytes.ok() || !Parse(doc, *bytes).ok()) return out;
  struct style {
    int level = 0;
    std::string basedOn;
  };
  std::map<std::string, style> styles;
  for (pugi::xml_node st = Child(doc.document_element(), "style"); st; st = st.next_sibling()) {
    // The loop starts at the first style but steps through all later siblings, so other elements
    // between styles have to be filtered here.
    if (st.type() != pugi::node_element || LocalName(st.name()) != "style") continue;
    if (AttributeValue(st, "type") != "paragraph") continue;
    style s;
    const std::string name = ToLowerASCII(AttributeValue(Child(st, "name"), "val"));
    // "heading " is eight characters, so the digit sits at index 8 and the size must be 9:
    // "heading 3" gives 3, "heading 10" is not matched.
    if (name.starts_with("heading ") && name.size() == 9 && name[8] >= '1' && name[8] <= '9') {
      s.level = name[8] - '0';
    } else if (name == "title") {
      s.level = 1;
    } else if (const std::string outline = AttributeValue(Child(Child(st, "pPr"), "outlineLvl"), "val");
               outline.size() == 1 && outline[0] >= '0' && outline[0] <= '8') {
      // Outline values count from zero: "0" becomes level 1 and "8" becomes level 9. This is
      // reached only when the style's name has not already given a level.
      s.level = outline[0] - '0' + 1;
    }
    s.basedOn = AttributeValue(Child(st, "basedOn"), "val");
    styles[AttributeValue(st, "styleId")] = std::move(s);
  }
  // A second pass, since a style may be based on one that appears later in the sheet. The nearest
  // style with a level wins, and the hop limit ends a chain that loops back on itself.
  for (const auto& [id, s] : styles) {
    const style* at = &s;
    for (int hops = 0; at->level == 0 && !at->basedOn.empty() && hops < 10; ++hops) {
      auto base = styles.find(at->basedOn);
      if (base == styles.end()) break;
      at = &base->second;
    }
    if (at->level > 0) out.emplace(id, at->level);
  }
  return out;
}

// A part's text; `declared` is set when the part declares entities (which stay unexpanded).
// With `headings`, a paragraph of a heading style (or outline level) begins with its Markdown
// mark ("## 事实与理由"), so that the material's structure is read as Word shows it.
Result<std::string> PartText(const docxArchive& archive, const docxZipEntry& entry, int64_t budget, bool& declared,
                             const headingStyles* headings) {
  // Earlier parts have used up the text limit, so this one is refused before it is decompressed.
  if (budget <= 0) return TooMuchText();
  const std::string bytes = VUSK_TRY(ReadEntry(archive, entry, entry.uncompressedSize + 1));
  // Searches the raw bytes because the parser skips the DTD and leaves nothing of it in the tree.
  // The flag is set but not cleared, so one declaring part marks the whole document.
  if (bytes.find("<!ENTITY") != std::string::npos) declared = true;
  pugi::xml_document doc;
  if (auto parsed = Parse(doc, bytes); !parsed.ok()) return Error::Wrap("解析 DOCX XML", std::move(parsed).error());
  std::string text;
  // True between the start and end of a `t` element; this keeps field instructions and the
  // whitespace between elements out of the text.
  bool in_text = false;
  int cells = 0;  // the table cells the walk is inside
  struct paragraph {
    size_t start = 0;
    int level = 0;
  };
  std::vector<paragraph> open;  // a text box's paragraphs lie within a paragraph
  // Runs after each visited node and measures the text before normalisation, so growth past the
  // budget stops the walk early.
  auto check = [&]() -> Status {
    if (static_cast<int64_t>(text.size()) > budget) return TooMuchText();
    return Ok();
  };
  auto start = [&](const pugi::xml_node& node) -> Status {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      if (in_text) text += node.value();
      return check();
    }
    if (node.type() != pugi::node_element) return Ok();
    const std::string_view local = LocalName(node.name());
    if (local == "t") in_text = true;
    if (local == "tc") ++cells;
    if (local == "br" || local == "cr") text += '\n';
    if (local == "tab") text += '\t';
    if (headings != nullptr) {
      if (local == "p") open.push_back({text.size(), 0});
      // The property must sit in the paragraph's own pPr. A pPr nested deeper, such as the former
      // properties kept by a tracked change, has another grandparent and is ignored.
      const bool own = !open.empty() && LocalName(node.parent().name()) == "pPr" &&
                       LocalName(node.parent().parent().name()) == "p";
      if (own && local == "pStyle") {
        if (auto it = headings->find(AttributeValue(node, "val")); it != headings->end()) open.back().level = it->second;
      } else if (own && local == "outlineLvl") {
        const std::string v = AttributeValue(node, "val");
        // "2" gives level 3. "9" means body text and resets the level to 0, which cancels a
        // heading level taken from the style before it.
        if (v.size() == 1 && v[0] >= '0' && v[0] <= '9') open.back().level = v[0] == '9' ? 0 : v[0] - '0' + 1;
      }
    }
    return check();
  };
  auto end = [&](const pugi::xml_node& node) -> Status {
    if (node.type() != pugi::node_element) return Ok();
    const std::string_view local = LocalName(node.name());
    if (local == "p" && headings != nullptr && !open.empty()) {
      const paragraph p = open.back();
      open.pop_back();
      // A view into `text`, so it must be used before the insertion below, which may move the
      // buffer. A paragraph with an inner line feed gets no mark, since the mark would cover its
      // first line alone.
      const std::string_view said = TrimSpace(std::string_view(text).substr(p.start));
      // A heading style inside a table cell is the table's look, not the document's outline.
      if (cells == 0 && p.level > 0 && !said.empty() && said.find('\n') == std::string_view::npos) {
        // Markdown has six heading levels, so 7 to 9 also get six marks. Inserting here leaves the
        // offsets of enclosing open paragraphs valid, as they start at or before this one.
        text.insert(p.start, std::string(static_cast<size_t>(std::min(p.level, 6)), '#') + " ");
      }
    }
    // A table row is one line of its cells, tab after tab, as a row reads ("原告⇥林晓燕⇥…"); the
    // paragraphs of one cell are one phrase.
    if (local == "p") text += cells > 0 ? ' ' : '\n';
    if (local == "tr") text += '\n';
    if (local == "t") in_text = false;
    if (local == "tc") {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      text += '\t';
      --cells;
    }
    return check();
  };
  VUSK_TRY(WalkXML(doc, start, end));
  return normalizeMaterialText(text);
}

}  // namespace

// The rest after "word/" may hold no slash: "word/header1.xml" passes, "word/sub/header1.xml" does
// not. The main document is not accepted here; DOCXText adds it itself.
bool docxAllowedTextPart(std::string_view name) {
  if (name == "word/footnotes.xml" || name == "word/endnotes.xml") return true;
  if (!name.starts_with("word/")) return false;
  const std::string_view last = name.substr(5);
  if (last.find('/') != std::string_view::npos || !last.ends_with(".xml")) return false;
  return last.starts_with("header") || last.starts_with("footer");
}

namespace {

Result<docxText> DOCXText(const docxArchive& archive, const docxTextOptions& options) {
  // Holds pointers into archive.entries, so the archive must stay unchanged while the index is in
  // use.
  entryIndex index;
  for (const docxZipEntry& entry : archive.entries) {
    std::string name = SlashName(entry.name);
    if (index.contains(name)) return Error::New("DOCX 包含重复部件：" + name);
    index.emplace(std::move(name), &entry);
  }
  if (!index.contains("word/document.xml")) return Error::New("DOCX 缺少 word/document.xml");
  std::vector<std::string> parts = {"word/document.xml"};
  if (auto rels = index.find("word/_rels/document.xml.rels"); rels != index.end()) {
    for (std::string& name : VUSK_TRY(RelatedTextParts(archive, *rels->second, index))) parts.push_back(std::move(name));
  }
  const headingStyles styles = options.headings ? HeadingStyles(archive, index) : headingStyles();
  uint64_t declared_left = kMaxDOCXTextBytes;
  std::string gathered;
  bool declared = false;
  for (const std::string& name : parts) {
    const auto found = index.find(name);
    if (found == index.end()) continue;
    const docxZipEntry& entry = *found->second;
    // Declared sizes are charged against one allowance for all text parts, before decompression:
    // after a 15 MiB header, a 6 MiB footer is refused.
    if (entry.uncompressedSize > declared_left) return Error::New("DOCX 文本部件超过共享解压限制");
    // Headings are the main document's: a header or footer is one line of its own.
    auto text = PartText(archive, entry, static_cast<int64_t>(kMaxDOCXTextBytes) - static_cast<int64_t>(gathered.size()),
                         declared, options.headings && name == "word/document.xml" ? &styles : nullptr);
    if (!text.ok()) return Error::Wrap("解析 DOCX 部件 " + name, std::move(text).error());
    // Separates parts by one line feed, and adds none around a part that gave no text.
    if (!gathered.empty() && !text->empty()) gathered += '\n';
    gathered += *text;
    declared_left -= entry.uncompressedSize;
  }
  // A part may carry broken UTF-8 or character references to NUL: the text stays printable.
  std::string clean = ToValidUtf8(gathered);
  // NUL is itself valid UTF-8, so it needs a step of its own.
  clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
  std::string out = normalizeMaterialText(clean);
  if (out.empty()) return Error::New("DOCX 中没有可用文字", std::string(kDOCXNoTextCode));
  return docxText{std::move(out), declared};
}

}  // namespace

Result<std::string> extractDOCXTextFiles(const docxArchive& archive) {
  docxText read = VUSK_TRY(DOCXText(archive, {}));
  return std::move(read.text);
}

Result<docxText> extractDOCXTextFile(int fd, const docxTextOptions& options) {
  // The descriptor may have been read before, for instance by an earlier call, so reading starts
  // again from the beginning.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fileutil::OsError("seek", "DOCX", errno);
  struct stat st {};
  // The sign is tested before the cast, so a negative size cannot turn into a huge unsigned one.
  // Directories and empty files are refused here as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxDOCXFileBytes) {
    return Error::New("DOCX 必须是受限大小的普通文件");
  }
  // Looks at the archive's bytes before the ZIP library opens it; the entry check below then runs
  // before any part is decompressed.
  VUSK_TRY(preflightDOCXArchive(docxReadAtFile(fd), st.st_size));
  auto opened = openDOCXArchive(fd);
  if (!opened.ok()) return Error::Wrap("打开 DOCX", std::move(opened).error(), std::string(kDOCXDamagedCode));
  VUSK_TRY(validateDocumentTemplateZIPFiles(opened->entries));
  return DOCXText(*opened, options);
}

std::string normalizeMaterialText(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "\r\n" becomes one line feed and a lone "\r" also becomes one, so "\n\r" counts as two line
    // ends.
    if (text[i] == '\r') {
      unified += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  std::vector<std::string> kept;
  size_t pos = 0;
  for (;;) {
    const size_t nl = unified.find('\n', pos);
    const std::string_view raw =
        std::string_view(unified).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::string halved;
    // Each tab swallows one tab right after it: four become two, three become two, and a single
    // one stays.
    for (size_t i = 0; i < raw.size(); ++i) {
      halved += raw[i];
      if (raw[i] == '\t' && i + 1 < raw.size() && raw[i + 1] == '\t') ++i;
    }
    const std::string_view line = TrimSpace(halved);
    if (!line.empty()) {
      kept.emplace_back(line);
    } else if (!kept.empty() && !kept.back().empty()) {
      kept.emplace_back();
    }
    // Tested after the line is handled, so the last line counts even without a line feed, and
    // empty input passes through once as a blank line.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::string(TrimSpace(Join(kept, "\n")));
}

}  // namespace vusk::desktop
