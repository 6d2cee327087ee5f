// WordprocessingML by hand: a document of this size needs paragraphs, runs and simple tables
// only, and a template with escaped fragments keeps the output byte-stable for the same input.
#include <zip.h>

#include <memory>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_docx_writer.h"
#include "desktop/delivery/legal_font_subset.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr std::string_view kXMLHeader = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// Namespace names are compared letter by letter by a reader, so these strings are fixed
// identifiers and not addresses to load.
constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kWML = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
constexpr int kTextWidth = 8306;  // 11906 − 2 × 1800, in twentieths of a point

// Begins with a space so that calls can be chained straight after an element name. The value is
// escaped here; callers pass it raw.
std::string Attr(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + xmlEscape(value) + "\"";
}

// A reader looks up each part's type here, first by its own name and then by its extension. The
// parts named must match the archive built in buildLegalDocumentDOCXWithMetadata: a new XML part
// without an override would count as plain application/xml.
std::string ContentTypes() {
  std::string x(kXMLHeader);
  x += R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)";
  x += R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)";
  x += R"(<Default Extension="xml" ContentType="application/xml"/>)";
  x += R"(<Default Extension="odttf" ContentType="application/vnd.openxmlformats-officedocument.obfuscatedFont"/>)";
  for (auto [part, type] : {std::pair<std::string_view, std::string_view>{"/word/document.xml", "document.main+xml"},
                            {"/word/styles.xml", "styles+xml"},
                            {"/word/settings.xml", "settings+xml"},
                            {"/word/fontTable.xml", "fontTable+xml"},
                            {"/word/footer1.xml", "footer+xml"}}) {
    x += "<Override" + Attr("PartName", part) + Attr("ContentType", std::string(kWML) + std::string(type)) + "/>";
  }
  x += R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)";
  x += R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)";
  return x + "</Types>";
}

// The type is an owned string because it may be put together at run time by Type; id and target
// are views, and their text has to outlive the call.
struct Relationship {
  std::string_view id;
  std::string type;
  std::string_view target;
};

// The targets are relative to the folder of the part the relationships belong to: "styles.xml" in
// the list for word/document.xml means word/styles.xml.
std::string Relationships(const std::vector<Relationship>& rels) {
  std::string x(kXMLHeader);
  x += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const Relationship& rel : rels) {
    x += "<Relationship" + Attr("Id", rel.id) + Attr("Type", rel.type) + Attr("Target", rel.target) + "/>";
  }
  return x + "</Relationships>";
}

std::string Type(std::string_view name) { return std::string(kRelType) + std::string(name); }

// Writes no creation or modification time, so the result depends on the title and creator alone.
std::string legalDOCXCoreProperties(std::string_view title, std::string_view creator) {
  std::string x(kXMLHeader);
  x += R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties")"
       R"( xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/")"
       R"( xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)";
  x += "<dc:title>" + xmlEscape(title) + "</dc:title>";
  x += "<dc:creator>" + xmlEscape(creator) + "</dc:creator>";
  x += "<cp:lastModifiedBy>" + xmlEscape(creator) + "</cp:lastModifiedBy>";
  return x + "</cp:coreProperties>";
}

std::string legalDOCXAppPropertiesFor(std::string_view company, std::string_view application) {
  std::string x(kXMLHeader);
  x += R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties")"
       R"( xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)";
  x += "<Application>" + xmlEscape(application) + "</Application>";
  x += "<DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>";
  x += "<Company>" + xmlEscape(company) + "</Company>";
  x += "<LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>"
       "<HyperlinksChanged>false</HyperlinksChanged><AppVersion>1.0</AppVersion>";
  return x + "</Properties>";
}

// Names one face for Latin and East Asian text alike, so a reader has no reason to mix faces
// within a run. The hint settles characters both scripts share, such as curly quotes, in favour of
// the East Asian face.
std::string Fonts(std::string_view font, bool with_cs_hint) {
  std::string x = "<w:rFonts" + Attr("w:ascii", font) + Attr("w:hAnsi", font) + Attr("w:eastAsia", font);
  if (with_cs_hint) x += Attr("w:cs", font) + Attr("w:hint", "eastAsia");
  return x + "/>";
}

std::string Styles(std::string_view font) {
  std::string x(kXMLHeader);
  x += "<w:styles" + Attr("xmlns:w", kW) + ">";
  // Sizes are in half-points, so 24 means 12 pt.
  x += "<w:docDefaults><w:rPrDefault><w:rPr>" + Fonts(font, true) +
       R"(<w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="zh-CN" w:eastAsia="zh-CN"/></w:rPr></w:rPrDefault>)";
  // A line value of 240 is single spacing, so 360 gives one and a half lines. The first-line
  // indent of 480 twentieths is 24 pt, two characters at 12 pt, and firstLineChars says the same
  // in hundredths of a character.
  x += R"(<w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="360" w:lineRule="auto"/>)"
       R"(<w:ind w:firstLine="480" w:firstLineChars="200"/><w:jc w:val="both"/></w:pPr></w:pPrDefault></w:docDefaults>)";
  x += R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="正文"/><w:qFormat/></w:style>)";
  // The style ids "Title", "Heading1" and "Heading2" are the names LayoutFor returns; renaming one
  // here leaves its paragraphs pointing at a style that does not exist.
  x += R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="标题"/><w:basedOn w:val="Normal"/>)"
       R"(<w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:after="240" w:line="540" w:lineRule="auto"/>)"
       R"(<w:ind w:firstLine="0"/><w:jc w:val="center"/></w:pPr><w:rPr>)" +
       Fonts(font, false) + R"(<w:b/><w:sz w:val="36"/><w:szCs w:val="36"/></w:rPr></w:style>)";
  // The outline level puts these headings into a reader's navigation. Title has none, so a
  // second-level Markdown heading is the top entry.
  x += R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="标题 1"/><w:basedOn w:val="Normal"/>)"
       R"(<w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:outlineLvl w:val="0"/></w:pPr><w:rPr>)" +
       Fonts(font, false) + R"(<w:b/><w:sz w:val="28"/></w:rPr></w:style>)";
  x += R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="标题 2"/><w:basedOn w:val="Normal"/>)"
       R"(<w:next w:val="Normal"/><w:qFormat/><w:pPr><w:keepNext/><w:outlineLvl w:val="1"/></w:pPr><w:rPr>)" +
       Fonts(font, false) + R"(<w:sz w:val="24"/></w:rPr></w:style>)";
  return x + "</w:styles>";
}

std::string Settings() {
  std::string x(kXMLHeader);
  x += "<w:settings" + Attr("xmlns:w", kW) + ">";
  // embedTrueTypeFonts tells the reader that the file carries its fonts, which FontTable then
  // lists.
  x += R"(<w:zoom w:percent="100"/><w:embedTrueTypeFonts/><w:defaultTabStop w:val="420"/>)"
       R"(<w:characterSpacingControl w:val="doNotCompress"/><w:compat><w:compatSetting w:name="compatibilityMode")"
       R"( w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat>)"
       R"(<w:themeFontLang w:val="zh-CN" w:eastAsia="zh-CN"/><w:decimalSymbol w:val="."/><w:listSeparator w:val="、"/>)";
  return x + "</w:settings>";
}

// `fallback` empty: the document uses no character of the fallback face, which is not carried.
std::string FontTable(std::string_view font, std::string_view fallback) {
  std::string x(kXMLHeader);
  x += "<w:fonts" + Attr("xmlns:w", kW) + Attr("xmlns:r", kR) + ">";
  // The relationship id must appear in fontTable.xml.rels, and the key must be the one the font
  // bytes were masked with, or the reader cannot restore the font.
  auto entry = [&x](std::string_view name, std::string_view rel, std::string_view key) {
    x += "<w:font" + Attr("w:name", name) + ">";
    x += R"(<w:charset w:val="86"/><w:family w:val="roman"/><w:pitch w:val="variable"/>)";
    // One weight: bold text is drawn bold by the reader from it.
    x += "<w:embedRegular" + Attr("r:id", rel) + Attr("w:fontKey", key) + "/></w:font>";
  };
  entry(font, "rIdFontRegular", kLegalDOCXRegularFontKey);
  if (!fallback.empty()) entry(fallback, "rIdFontFallback", kLegalDOCXFallbackFontKey);
  return x + "</w:fonts>";
}

std::string Footer(std::string_view font) {
  std::string x(kXMLHeader);
  x += "<w:ftr" + Attr("xmlns:w", kW) + Attr("xmlns:r", kR) + ">";
  // "第 1 / 2 页", as the PDF's footer reads.
  const std::string props = "<w:rPr>" + Fonts(font, false) + R"(<w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr>)";
  // The text goes in unescaped, so it may only be given literals free of markup characters.
  auto text = [&](std::string_view t) {
    return "<w:r>" + props + R"(<w:t xml:space="preserve">)" + std::string(t) + "</w:t></w:r>";
  };
  // A page number is a field of five runs: begin, the instruction, separate, a stored result and
  // end. The stored "1" is what shows until the reader computes the real value.
  auto field = [&](std::string_view code) {
    return "<w:r>" + props + R"(<w:fldChar w:fldCharType="begin"/></w:r><w:r>)" + props +
           R"(<w:instrText xml:space="preserve"> )" + std::string(code) + R"( </w:instrText></w:r><w:r>)" + props +
           R"(<w:fldChar w:fldCharType="separate"/></w:r>)" + text("1") + "<w:r>" + props +
           R"(<w:fldChar w:fldCharType="end"/></w:r>)";
  };
  x += R"(<w:p><w:pPr><w:jc w:val="center"/></w:pPr>)" + text("第 ") + field("PAGE") + text(" / ") +
       field("NUMPAGES") + text(" 页") + "</w:p>";
  return x + "</w:ftr>";
}

// The faces a run's characters are drawn from: the main one, and for what it lacks the fallback.
struct DocxFaces {
  // Not owned; the family names that Of returns are views and stay valid as long as this object
  // does.
  const LegalDeliveryFonts* fonts;
  std::string_view Of(char32_t c) const { return fonts->docxFromFallback(c) ? fonts->docxFallbackFamily : fonts->docxFamily; }
};

// The run's text in pieces of one face each, in order: a reader draws each from the face its
// run names, and a character the main face lacks would print blank.
std::vector<std::pair<std::string_view, std::string>> PiecesByFace(std::string_view text, const DocxFaces& faces) {
  // The pieces joined together give the text back unchanged. With a "乙" found only in the fallback
  // face, "甲乙丙" becomes three pieces; empty text gives none.
  std::vector<std::pair<std::string_view, std::string>> out;
  for (size_t i = 0; i < text.size();) {
    const auto [rune, len] = DecodeRune(text, i);
    // A line break and what is no character stay with the piece they are in.
    const std::string_view face = (rune == '\n' || rune < 0) && !out.empty() ? out.back().first
                                                                             : faces.Of(static_cast<char32_t>(rune));
    // Compared with the last piece only, so a face that returns later opens a new piece and the
    // order of the text is kept.
    if (out.empty() || out.back().first != face) out.emplace_back(face, std::string());
    out.back().second.append(text.substr(i, static_cast<size_t>(len)));
    i += static_cast<size_t>(len);
  }
  return out;
}

// Writes one w:r per face, since a run can name only one. The formatting is built once and shared,
// with just the font element differing between the pieces.
std::string legalDOCXRun(const LegalRun& run, const DocxFaces& faces, int size, bool force_bold) {
  const std::string sz = std::to_string(size);
  std::string props = "<w:sz w:val=\"" + sz + "\"/><w:szCs w:val=\"" + sz + "\"/>" +
                      R"(<w:lang w:val="zh-CN" w:eastAsia="zh-CN"/>)";
  if (run.bold || force_bold) props += "<w:b/><w:bCs/>";
  if (run.italic) props += "<w:i/><w:iCs/>";
  if (run.underline) props += R"(<w:u w:val="single"/><w:color w:val="0563C1"/>)";
  if (run.code) props += R"(<w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/>)";
  // Closes the element that the loop below opens, once the font has been put in front of these
  // properties.
  props += "</w:rPr>";
  std::string text = run.text;
  // The same rule as in plainLegalRuns, so the line patterns tested in legalDOCXParagraph see the
  // text that is printed here.
  if (!run.link.empty() && text.find(run.link) == std::string::npos) text += "（" + run.link + "）";
  std::string x;
  for (const auto& [face, piece] : PiecesByFace(text, faces)) {
    x += "<w:r><w:rPr>" + Fonts(face, true) + props;
    // Breaks have to be cut out before escaping: xmlEscape would write a character reference,
    // which a reader shows as a space and not as a new line. "甲\n乙" gives text, w:br, text.
    size_t start = 0;
    while (true) {
      const size_t end = piece.find('\n', start);
      const std::string_view chunk =
          std::string_view(piece).substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Preserving space keeps the indentation of code and the space after a list number, which
      // would otherwise be dropped at the edges of the text.
      if (!chunk.empty()) x += R"(<w:t xml:space="preserve">)" + xmlEscape(chunk) + "</w:t>";
      if (end == std::string::npos) break;
      x += "<w:br/>";
      start = end + 1;
    }
    x += "</w:r>";
  }
  return x;
}

// LayoutFor fills these by position, so the order of the fields is part of the contract. Spacing
// is in twentieths of a point, line in 240ths of a line and size in half-points.
struct ParagraphLayout {
  std::string_view style;
  int before = 0, after = 120, line = 360;
  std::string indent;  // the w:ind element
  std::string_view justify = "both";
  int size = 24;
  bool bold = false;
};

ParagraphLayout LayoutFor(const LegalBlock& block) {
  // Both attributes are zeroed because the document defaults in Styles set both, and the character
  // count takes precedence over the measured indent.
  const std::string no_indent = R"(<w:ind w:firstLine="0" w:firstLineChars="0"/>)";
  switch (block.kind) {
    case LegalBlockKind::kHeading:
      // Markdown levels are shifted by one against the styles: level 1 is the centred title, level
      // 2 uses Heading1, and deeper levels share Heading2.
      if (block.level <= 1) return {"Title", 0, 240, 540, no_indent, "center", 36, true};
      if (block.level == 2) return {"Heading1", 156, 78, 360, no_indent, "both", 28, true};
      return {"Heading2", 120, 60, 360, no_indent, "both", 24, block.level >= 4};
    case LegalBlockKind::kListItem:
      // Each nesting level moves the text 360 twentieths, 18 pt, to the right: depth 0 starts at
      // 480, depth 1 at 840, depth 2 at 1200.
      return {"", 0, 120, 360,
              "<w:ind w:left=\"" + std::to_string(480 + 360 * block.listDepth) + "\" w:hanging=\"360\"/>", "both", 24, false};
    case LegalBlockKind::kQuote:
      return {"", 0, 120, 360, R"(<w:ind w:left="480" w:right="480" w:firstLine="0"/>)", "both", 24, false};
    case LegalBlockKind::kCode:
      return {"", 0, 120, 360, R"(<w:ind w:left="360" w:right="360" w:firstLine="0"/>)", "left", 24, false};
    // Ordinary paragraphs. Their two-character indent is also what a "此致" line needs, so that line
    // has no test of its own in this writer.
    default:
      return {"", 0, 120, 360, R"(<w:ind w:firstLine="480" w:firstLineChars="200"/>)", "both", 24, false};
  }
}

// Starts from the layout of the block's kind and then lets the text override it. The line patterns
// are tried on whatever kind of block comes in, not just on plain paragraphs.
std::string legalDOCXParagraph(const LegalBlock& block, const DocxFaces& font) {
  ParagraphLayout layout = LayoutFor(block);
  const std::string trimmed(TrimSpace(plainLegalRuns(block.runs)));
  // Tested before the salutation, as a line like "申请人：某公司" matches both. The left indent of 4320
  // twentieths is 216 pt, which moves the signature towards the right half of the page.
  if (isLegalSignatureLine(trimmed)) {
    layout.justify = "left";
    layout.indent = R"(<w:ind w:left="4320" w:firstLine="0"/>)";
  } else if (isLegalSalutationLine(trimmed)) {
    layout.indent = R"(<w:ind w:firstLine="0" w:firstLineChars="0"/>)";
  }
  std::string x = "<w:p><w:pPr>";
  if (!layout.style.empty()) x += "<w:pStyle" + Attr("w:val", layout.style) + "/>";
  // Keeps a heading on the same page as the paragraph after it.
  if (block.kind == LegalBlockKind::kHeading) x += "<w:keepNext/>";
  x += "<w:spacing w:before=\"" + std::to_string(layout.before) + "\" w:after=\"" + std::to_string(layout.after) +
       "\" w:line=\"" + std::to_string(layout.line) + "\" w:lineRule=\"auto\"/>";
  x += layout.indent + "<w:jc" + Attr("w:val", layout.justify) + "/></w:pPr>";
  // An empty heading has no runs. One space gives its paragraph a run of the right size, so the
  // line keeps its height.
  if (block.runs.empty()) {
    x += legalDOCXRun(LegalRun{.text = " "}, font, layout.size, layout.bold);
  } else {
    for (const LegalRun& run : block.runs) x += legalDOCXRun(run, font, layout.size, layout.bold);
  }
  return x + "</w:p>";
}

// The grid is as wide as the longest row, and shorter rows are filled up, so each row written has
// the same number of cells.
std::string legalDOCXTable(const std::vector<LegalRow>& rows, const DocxFaces& font) {
  size_t columns = 0;
  for (const LegalRow& row : rows) columns = std::max(columns, row.size());
  // Guards the division below: a table without rows or cells writes nothing.
  if (columns == 0) return "";
  // Whole-number division may lose a few units: three columns get 2768 each, 8304 of 8306. At the
  // model's limit of 100 columns a cell still gets 83.
  const std::string width = std::to_string(kTextWidth / static_cast<int>(columns));
  std::string x = "<w:tbl><w:tblPr><w:tblW w:w=\"" + std::to_string(kTextWidth) +
                  R"(" w:type="dxa"/><w:tblLayout w:type="fixed"/><w:tblBorders>)";
  for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    x += "<w:" + std::string(side) + R"( w:val="single" w:sz="4" w:color="000000"/>)";
  }
  x += R"(</w:tblBorders><w:tblCellMar><w:top w:w="80" w:type="dxa"/><w:left w:w="100" w:type="dxa"/>)"
       R"(<w:bottom w:w="80" w:type="dxa"/><w:right w:w="100" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblGrid>)";
  for (size_t k = 0; k < columns; ++k) x += "<w:gridCol w:w=\"" + width + "\"/>";
  x += "</w:tblGrid>";
  // Declared outside the loops because the conditional below binds a reference, which avoids
  // copying real cells.
  const LegalCell padding = {LegalRun{.text = " "}};
  for (size_t j = 0; j < rows.size(); ++j) {
    const bool head = j == 0;
    // The header mark makes a reader repeat the row at the top of each page the table runs on to.
    x += head ? "<w:tr><w:trPr><w:tblHeader/></w:trPr>" : "<w:tr>";
    for (size_t k = 0; k < columns; ++k) {
      const LegalCell& cell = k < rows[j].size() ? rows[j][k] : padding;
      x += "<w:tc><w:tcPr><w:tcW w:w=\"" + width + R"(" w:type="dxa"/>)";
      if (head) x += R"(<w:shd w:val="clear" w:color="auto" w:fill="EDEDED"/>)";
      // The paragraph is written even for a cell without runs, because the format requires each
      // cell to hold at least one.
      x += R"(<w:vAlign w:val="center"/></w:tcPr><w:p><w:pPr><w:spacing w:before="60" w:after="60" w:line="300" w:lineRule="auto"/>)"
           R"(<w:ind w:firstLine="0"/><w:jc w:val="left"/></w:pPr>)";
      // Cell text is 10.5 pt, smaller than the 12 pt body, and the header row is bold whatever its
      // runs say.
      for (const LegalRun& run : cell) x += legalDOCXRun(run, font, 21, head);
      x += "</w:p></w:tc>";
    }
    x += "</w:tr>";
  }
  return x + "</w:tbl>";
}

std::string legalDOCXDocumentXML(const std::vector<LegalBlock>& blocks, const DocxFaces& font) {
  std::string x(kXMLHeader);
  x += "<w:document" + Attr("xmlns:w", kW) + Attr("xmlns:r", kR) + "><w:body>";
  for (const LegalBlock& block : blocks) {
    if (block.kind == LegalBlockKind::kRule) {
      // A rule is an empty paragraph with a bottom border.
      x += R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="808080"/></w:pBdr>)"
           R"(<w:spacing w:before="120" w:after="120"/></w:pPr></w:p>)";
    } else if (block.kind == LegalBlockKind::kTable) {
      x += legalDOCXTable(block.table, font);
    } else {
      x += legalDOCXParagraph(block, font);
    }
  }
  // The section properties must be the last element of the body. The page is A4, and its side
  // margins of 1800 are the ones kTextWidth is computed from, so the two change together. The id
  // rIdFooter has to match the one in document.xml.rels.
  x += R"(<w:sectPr><w:footerReference w:type="default" r:id="rIdFooter"/><w:pgSz w:w="11906" w:h="16838"/>)"
       R"(<w:pgMar w:top="1440" w:right="1800" w:bottom="1440" w:left="1800" w:header="851" w:footer="992" w:gutter="0"/>)"
       R"(<w:cols w:space="425"/><w:docGrid w:linePitch="360"/></w:sectPr>)";
  return x + "</w:body></w:document>";
}

Error ZipError(std::string_view what, zip_error_t* error) {
  return Error::New(std::string(what) + ": " + zip_error_strerror(error));
}

// Writes the entries, in order, into an archive in memory and returns its bytes.
Result<std::string> ZipInMemory(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Collects errors from the calls made before an archive exists; later failures are read from the
  // archive or the buffer.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return ZipError("create archive", &error);
  // ZIP_TRUNCATE starts an empty archive whatever the buffer holds. On success the archive takes
  // over the buffer, and on failure it is still ours to free.
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    return ZipError("open archive", &error);
  }
  zip_source_keep(buffer);  // read back after zip_close
  // Releases the extra reference on every return below, including the error paths where
  // zip_discard gives up the archive's own.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> kept(buffer, zip_source_free);
  for (const auto& [name, data] : entries) {
    // The last argument, 0, leaves the bytes with the caller: they are neither copied nor freed,
    // and are read only when zip_close compresses them. The entries must therefore not change
    // before then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);  // data outlives zip_close
    const zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    const zip_uint32_t level = 6;
    // The modification time is fixed at 0 because the library would otherwise record the current
    // time, and the same document would give different bytes on each export.
    if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, level) < 0 ||
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 0, 0) < 0) {
      // A source belongs to the archive once it has been added, so it is freed here only when the
      // add itself failed; freeing it after a later failure would release it twice.
      if (index < 0 && source != nullptr) zip_source_free(source);
      // The message is copied out first, since zip_discard frees the archive that holds it.
      Error failed = Error::New("add " + name + ": " + zip_strerror(archive));
      zip_discard(archive);
      return failed;
    }
  }
  // The compression and writing happen here. A failed close leaves the archive open, so it still
  // has to be discarded.
  if (zip_close(archive) < 0) {
    Error failed = Error::New(std::string("close archive: ") + zip_strerror(archive));
    zip_discard(archive);
    return failed;
  }
  // After the close the buffer holds the finished archive and is opened again as a source to be
  // read.
  if (zip_source_open(buffer) < 0) return ZipError("read archive", zip_source_error(buffer));
  std::string bytes;
  char chunk[1 << 16];
  while (true) {
    const zip_int64_t n = zip_source_read(buffer, chunk, sizeof(chunk));
    if (n < 0) {
      zip_source_close(buffer);
      return ZipError("read archive", zip_source_error(buffer));
    }
    // Zero marks the end of the data; a shorter read before that is appended and the loop goes on.
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(buffer);
  return bytes;
}

}  // namespace

// Applies the masking that the format prescribes for embedded fonts: the first 32 bytes are XORed
// with the 16 key bytes, taken from last to first and used twice. Running it again with the same
// key restores the font.
std::string obfuscateLegalDOCXFont(std::string font, std::string_view key) {
  unsigned char bytes[16] = {};
  int n = 0;
  for (char c : key) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    // Anything but a hex digit is skipped, so the braces and hyphens of a written GUID do no harm,
    // and digits past the 32nd are ignored.
    if (v < 0 || n >= 32) continue;
    // Two digits fill one byte, the high half first: "A" then "3" gives 0x0A and then 0xA3.
    bytes[n / 2] = static_cast<unsigned char>(bytes[n / 2] << 4 | v);
    ++n;
  }
  // Bytes 0 and 16 both meet key byte 15, and bytes 15 and 31 meet key byte 0. A font shorter than
  // 32 bytes is masked as far as it goes.
  for (size_t i = 0; i < 32 && i < font.size(); ++i) font[i] = static_cast<char>(font[i] ^ bytes[15 - i % 16]);
  return font;
}

// Serves both element text and attribute values. Quotes are escaped for the attributes, and so are
// tab and line ends, which an XML parser would otherwise turn into spaces there.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [rune, len] = DecodeRune(text, i);
    i += static_cast<size_t>(len);
    switch (rune) {
      // The continue belongs to the for loop and not to the switch, so an escaped character skips
      // the append at the bottom.
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // XML 1.0 forbids the remaining control characters even in escaped form, and one of them would
    // make the whole part unreadable, so it is replaced by U+FFFD.
    const bool allowed = rune >= 0x20 && rune != 0xFFFE && rune != 0xFFFF && !(rune >= 0xD800 && rune <= 0xDFFF);
    AppendRune(out, allowed ? rune : 0xFFFD);
  }
  return out;
}

// Settles the fonts first, because the runs, the font table, the relationships and the archive
// entries depend on which faces are needed. Then it builds each part as a string and packs them in
// memory; a failure in subsetting or packing is returned and no partial file comes out.
Result<std::string> buildLegalDocumentDOCXWithMetadata(const LegalDocument& doc, std::string_view creator,
                                                       std::string_view company, std::string_view application) {
  const LegalDeliveryFonts* fonts = VUSK_TRY(legalDeliveryFonts());
  const std::string_view font = fonts->docxFamily;
  // Only the glyphs this document shows: the whole collection would make a one-page letter
  // some twenty megabytes.
  const std::set<char32_t> used = legalDocumentCodePoints(doc);
  const std::string regular = VUSK_TRY(subsetLegalFont(fonts->docx, fonts->docxFace, used));
  // What the text shows (links included) and the parentheses a link gets: the main face's
  // subset also holds what a later edit may type, the fallback's only what the runs name it for.
  std::set<char32_t> shown = legalDocumentTextCodePoints(doc);
  // The parentheses are added by legalDOCXRun and need not occur in the document itself, yet they
  // may have to be drawn from the fallback face.
  shown.insert({U'（', U'）'});
  std::set<char32_t> from_fallback;
  for (char32_t c : shown) {
    if (fonts->docxFromFallback(c)) from_fallback.insert(c);
  }
  // Staying empty is the signal that no fallback face is needed. The font table entry, the
  // relationship and the archive entry all follow from it, so none of them can refer to a part
  // that is not there.
  std::string fallback;
  if (!from_fallback.empty()) fallback = VUSK_TRY(subsetLegalFont(fonts->docxFallback, fonts->docxFallbackFace, from_fallback));
  const std::string_view fallback_family = fallback.empty() ? std::string_view() : fonts->docxFallbackFamily;
  std::vector<Relationship> font_rels = {{"rIdFontRegular", Type("font"), "fonts/HalvaneSongti-Regular.odttf"}};
  if (!fallback.empty()) font_rels.push_back({"rIdFontFallback", Type("font"), "fonts/HalvaneSongti-Fallback.odttf"});
  // The entries are written in this order, with the content types first. The names here have to
  // agree with the overrides in ContentTypes and with the relationship targets.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", ContentTypes()},
      {"_rels/.rels", Relationships({{"rId1", Type("officeDocument"), "word/document.xml"},
                                     {"rId2", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
                                      "docProps/core.xml"},
                                     {"rId3", Type("extended-properties"), "docProps/app.xml"}})},
      {"docProps/app.xml", legalDOCXAppPropertiesFor(company, application)},
      {"docProps/core.xml", legalDOCXCoreProperties(doc.title, creator)},
      {"word/document.xml", legalDOCXDocumentXML(doc.blocks, DocxFaces{fonts})},
      {"word/styles.xml", Styles(font)},
      {"word/settings.xml", Settings()},
      {"word/fontTable.xml", FontTable(font, fallback_family)},
      {"word/_rels/document.xml.rels", Relationships({{"rIdStyles", Type("styles"), "styles.xml"},
                                                      {"rIdSettings", Type("settings"), "settings.xml"},
                                                      {"rIdFonts", Type("fontTable"), "fontTable.xml"},
                                                      {"rIdFooter", Type("footer"), "footer1.xml"}})},
      {"word/_rels/fontTable.xml.rels", Relationships(font_rels)},
      {"word/fonts/HalvaneSongti-Regular.odttf", obfuscateLegalDOCXFont(regular, kLegalDOCXRegularFontKey)},
      {"word/footer1.xml", Footer(font)},
  };
  if (!fallback.empty()) {
    // Uses the key that FontTable writes next to this face; the two must stay a pair.
    entries.emplace_back("word/fonts/HalvaneSongti-Fallback.odttf", obfuscateLegalDOCXFont(fallback, kLegalDOCXFallbackFontKey));
  }
  return ZipInMemory(entries);
}

}  // namespace vusk::desktop
