// Placeholder replacement over the text of the Word runs of word/document.xml.
#include <pugixml.hpp>

#include <algorithm>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "internal/tool/builtin/pleading.h"

namespace vusk::builtin {
namespace {

constexpr unsigned kParseOptions = pugi::parse_full | pugi::parse_ws_pcdata;

struct Match {
  size_t begin = 0;
  size_t end = 0;
  std::string replacement;
};

// The "{{T:...}}" and "{{C:...}}" placeholders of one paragraph's text, left to right.
std::vector<Match> FindPlaceholders(const std::string& text, const PleadingValues& fields,
                                    const PleadingValues& checkboxes) {
  std::vector<Match> out;
  size_t pos = 0;
  while ((pos = text.find("{{", pos)) != std::string::npos) {
    const bool is_text = text.compare(pos, 4, "{{T:") == 0;
    const bool is_box = text.compare(pos, 4, "{{C:") == 0;
    if (!is_text && !is_box) {
      ++pos;
      continue;
    }
    const size_t close = text.find("}}", pos + 4);
    if (close == std::string::npos) break;
    const std::string inner = text.substr(pos + 4, close - pos - 4);
    if (inner.find("{{") != std::string::npos) {  // an opener inside: the later one counts
      ++pos;
      continue;
    }
    Match m{pos, close + 2, ""};
    if (is_text) {
      if (auto it = fields.find(inner); it != fields.end()) m.replacement = it->second;
    } else if (size_t eq = inner.rfind('='); eq != std::string::npos) {
      auto it = checkboxes.find(inner.substr(0, eq));
      if (it != checkboxes.end() && it->second == inner.substr(eq + 1)) m.replacement = "√";
    }
    out.push_back(std::move(m));
    pos = close + 2;
  }
  return out;
}

// Why `s` cannot stand in an XML 1.0 document (not UTF-8, or a character outside Char).
std::optional<std::string> InvalidXmlChar(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F, len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F, len = 3;
    } else if ((c >> 3) == 30) {
      cp = c & 0x07, len = 4;
    } else {
      return fmt::format("invalid UTF-8 at byte {}", i);
    }
    if (i + len > s.size()) return fmt::format("invalid UTF-8 at byte {}", i);
    for (size_t j = 1; j < len; ++j) {
      unsigned char cc = s[i + j];
      if ((cc >> 6) != 2) return fmt::format("invalid UTF-8 at byte {}", i);
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                    (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!ok) return fmt::format("character U+{:04X} at byte {} is not allowed in XML", cp, i);
    i += len;
  }
  return std::nullopt;
}

bool NearestParagraphIs(pugi::xml_node node, pugi::xml_node paragraph) {
  for (pugi::xml_node p = node.parent(); p; p = p.parent()) {
    if (std::string_view(p.name()) == "w:p") return p == paragraph;
  }
  return false;
}

void SetText(pugi::xml_node t, const std::string& text) {
  t.text().set(text.c_str());
  const bool edge_space =
      !text.empty() && (text.front() == ' ' || text.back() == ' ' || text.front() == '\t' ||
                        text.back() == '\t');
  if (edge_space && !t.attribute("xml:space")) t.append_attribute("xml:space") = "preserve";
}

// Replaces the placeholders of one paragraph; each replacement goes into the run where its
// placeholder begins, the rest of the placeholder is cut from the runs it spans.
Status FillParagraph(pugi::xml_node paragraph, const PleadingValues& fields,
                     const PleadingValues& checkboxes) {
  std::vector<pugi::xml_node> runs;
  for (const pugi::xpath_node& x : paragraph.select_nodes(".//w:t")) {
    if (NearestParagraphIs(x.node(), paragraph)) runs.push_back(x.node());
  }
  // Collected in document order by the query; join their text.
  std::string text;
  std::vector<size_t> starts;
  for (pugi::xml_node t : runs) {
    starts.push_back(text.size());
    text += t.text().get();
  }
  const std::vector<Match> matches = FindPlaceholders(text, fields, checkboxes);
  if (matches.empty()) return {};
  size_t m = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const size_t begin = starts[k];
    const size_t end = k + 1 < runs.size() ? starts[k + 1] : text.size();
    std::string out;
    bool changed = false;
    for (size_t p = begin; p < end;) {
      while (m < matches.size() && matches[m].end <= p) ++m;
      if (m < matches.size() && matches[m].begin <= p) {
        if (matches[m].begin == p) out += matches[m].replacement;
        p = std::min(end, matches[m].end);
        changed = true;
        continue;
      }
      out += text[p++];
    }
    if (!changed) continue;
    // A value may hold characters that XML cannot carry, not even as references.
    if (auto bad = InvalidXmlChar(out)) {
      return Error::New("填充后的 word/document.xml 不是合法的 XML: " + *bad);
    }
    SetText(runs[k], out);
  }
  return {};
}

}  // namespace

Result<std::string> replacePleadingPlaceholders(std::string_view document_xml,
                                                const PleadingValues& fields,
                                                const PleadingValues& checkboxes) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(document_xml.data(), document_xml.size(),
                                                  kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    return Error::New(fmt::format("模板 word/document.xml 不是合法的 XML: {} (offset {})",
                                  parsed.description(), parsed.offset));
  }
  for (pugi::xpath_node p : doc.select_nodes("//w:p")) {
    VUSK_TRY(FillParagraph(p.node(), fields, checkboxes));
  }

  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  std::string result = out.str();
  // The values went in as text; still check that what will be written is a document that
  // Word and LibreOffice can read back.
  if (auto bad = InvalidXmlChar(result)) {
    return Error::New("填充后的 word/document.xml 不是合法的 XML: " + *bad);
  }
  pugi::xml_document check;
  if (pugi::xml_parse_result again =
          check.load_buffer(result.data(), result.size(), kParseOptions, pugi::encoding_utf8);
      !again) {
    return Error::New(
        fmt::format("填充后的 word/document.xml 不是合法的 XML: {}", again.description()));
  }
  return result;
}

}  // namespace vusk::builtin
