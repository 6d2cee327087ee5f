// A one-page PDF for tests: a Latin line and "合同" in a CID font whose ToUnicode map names the
// characters, so a real extractor finds Chinese text in it.
#pragma once

#include <string>
#include <vector>

namespace vusk::fileref::fixtures {

// Length counts the body alone; the newline before "endstream" is not part of it.
inline std::string Stream(const std::string& body) {
  return "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream";
}

// Puts the objects one after another, notes where each begins, and writes the cross-reference
// table from those offsets.
inline std::string ChinesePdf() {
  const std::string content =
      "BT /F2 12 Tf 72 720 Td (Contract no. 42) Tj ET\nBT /F1 12 Tf 72 700 Td <00010002> Tj ET\n";
  // The content string <00010002> is two 16-bit codes; this map turns 0001 into U+5408 (合) and
  // 0002 into U+540C (同).
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CMapName /U def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n2 beginbfchar\n<0001> <5408>\n"
      "<0002> <540C>\nendbfchar\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\n"
      "end\n";
  // An object's number is its index plus one, and references such as "5 0 R" rely on it, so
  // inserting an object means renumbering them.
  const std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R "
      "/F2 7 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /Song /Encoding /Identity-H /DescendantFonts "
      "[6 0 R] /ToUnicode 8 0 R >>",
      Stream(content),
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Song /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (Identity) /Supplement 0 >> /DW 1000 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      Stream(cmap),
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // The offset must be taken before the object is appended.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string num = std::to_string(off);
    // Table entries have a fixed width of 20 bytes, so offset 9 is written as 0000000009.
    out += std::string(10 - num.size(), '0') + num + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace vusk::fileref::fixtures
