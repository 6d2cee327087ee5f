// Layout in millimetres on A4, drawn in points. The document is laid out twice: once to count
// the pages (for the footer's total) and once into the PDF. Both passes use the same font
// options (no hinting), so line breaks and page breaks agree between them.
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_font_subset.h"
#include "desktop/delivery/legal_pdf_writer.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

constexpr double kPageW = 210, kPageH = 297;
// The body runs from 25.4 to 297 - 25.4 = 271.6 mm, which leaves 246.2 mm of height on a page.
// kCellMargin is taken off at both the left and the right of a cell.
constexpr double kLeft = 31.75, kTop = 25.4, kBottom = 25.4, kCellMargin = 1.2;
constexpr double kTextW = kPageW - 2 * kLeft;  // 146.5
// Puts the footer's top at 297 - 17.5 = 279.5 mm, 7.9 mm below the end of the body.
constexpr double kFooterFromBottom = 17.5;
constexpr int kMaxDrawnDepth = 10;  // deeper list items are drawn at this depth, so width stays positive
// A rule is grey; borders drawn after it stay black, so each stroke sets its own colour.
constexpr int kRuleGrey = 130, kBorderGrey = 0;

double Pt(double mm) { return mm * 72.0 / 25.4; }

// Valid UTF-8 without control characters besides line feeds, so Pango draws no hex boxes.
std::string Drawable(std::string_view text) {
  std::string valid = ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const auto [rune, len] = DecodeRune(valid, i);
    // A tab becomes one space and other control characters become U+FFFD, which takes three bytes,
    // so byte offsets into the result differ from those into text.
    if (rune == '\t') {
      out += ' ';
    } else if (rune != '\n' && (rune < 0x20 || (rune >= 0x7F && rune < 0xA0))) {
      out += "\uFFFD";
    } else {
      out.append(valid, i, static_cast<size_t>(len));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

struct GObjectDeleter {
  void operator()(void* p) const { g_object_unref(p); }
};

enum class Align { kLeft, kCenter, kRight, kJustify };
enum class Border { kNone, kAll, kLeftSide };

// Lays blocks out from top to bottom and, when drawing is set, paints them. Call Begin, then Block
// for each block in order, then End. y_ is the top of the free space in millimetres; page_ counts
// from 1. One Pango layout serves all text: Lines replaces its content and DrawLines paints what
// Lines laid out last, so no other Lines call may come between the two. With drawing off only the
// painting is skipped; y_ and page_ must move exactly as when drawing, or the footer's total would
// be wrong.
class Renderer {
 public:
  Renderer(cairo_t* cr, bool drawing, int total_pages) : cr_(cr), drawing_(drawing), total_(total_pages) {
    layout_.reset(pango_cairo_create_layout(cr_));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    PangoContext* context = pango_layout_get_context(layout_.get());
    pango_cairo_context_set_font_options(context, options);
    // At 72 dpi one font point equals one cairo unit, which is a PDF point. At Pango's usual 96
    // dpi, 12 point text would come out 16 units high.
    pango_cairo_context_set_resolution(context, 72);
    // The context was altered after the layout was made from it, so the layout has to drop what it
    // derived from the old settings.
    pango_layout_context_changed(layout_.get());
    cairo_font_options_destroy(options);
  }

  int pages() const { return page_; }

  void Begin() { NewPage(); }
  // NewPage draws the footer of the page it leaves, so the last page gets its footer here.
  void End() { Footer(); }

  void Block(const LegalBlock& block) {
    const std::string text(TrimSpace(plainLegalRuns(block.runs)));
    switch (block.kind) {
      case LegalBlockKind::kHeading: {
        // Level 1 and below share one style, as do level 3 and above. A one-line level 2 heading
        // moves y_ by 3 + 8 + 1.5 = 12.5 mm.
        const double before = block.level <= 1 ? 0 : block.level == 2 ? 3 : 2;
        const double size = block.level <= 1 ? 18 : block.level == 2 ? 14 : 12;
        const double line = block.level <= 1 ? 10 : block.level == 2 ? 8 : 7;
        y_ += before;
        SetFont(true, size);
        MultiCell(kLeft, kTextW, line, text, Border::kNone, block.level <= 1 ? Align::kCenter : Align::kLeft, false);
        y_ += block.level <= 1 ? 4 : 1.5;
        return;
      }
      case LegalBlockKind::kListItem: {
        // Each level indents by 6 mm and narrows the cell by as much, so the right edge stays put:
        // depth 2 gives x = 43.75 and width 134.5. A negative depth counts as 0.
        const int depth = std::clamp(block.listDepth, 0, kMaxDrawnDepth);
        SetFont(false, 12);
        MultiCell(kLeft + 6.0 * depth, kTextW - 6.0 * depth, 7.2, text, Border::kNone, Align::kJustify, false);
        y_ += 1;
        return;
      }
      case LegalBlockKind::kQuote:
        SetFont(false, 11);
        text_grey_ = 70;
        // 37.75 is kLeft + 6 and 134.5 is kTextW - 12, so the quote is set in by 6 mm on both
        // sides. The grey is reset afterwards because later blocks share text_grey_.
        MultiCell(37.75, 134.5, 6.8, text, Border::kLeftSide, Align::kJustify, false);
        text_grey_ = 0;
        y_ += 1.5;
        return;
      case LegalBlockKind::kCode:
        SetFont(false, 10.5);
        fill_grey_ = 245;
        MultiCell(kLeft, kTextW, 6.4, text, Border::kAll, Align::kLeft, true);
        y_ += 1.5;
        return;
      case LegalBlockKind::kRule:
        // Only the painting is conditional; y_ advances below in both passes.
        if (drawing_) {
          SetGrey(kRuleGrey);
          cairo_set_line_width(cr_, Pt(0.2));
          cairo_move_to(cr_, Pt(kLeft), Pt(y_ + 2));
          cairo_line_to(cr_, Pt(kLeft + kTextW), Pt(y_ + 2));
          cairo_stroke(cr_);
        }
        y_ += 5;
        return;
      case LegalBlockKind::kTable:
        Table(block.table);
        y_ += 2;
        return;
      case LegalBlockKind::kParagraph:
        if (text.empty()) return;
        SetFont(false, 12);
        if (isLegalSignatureLine(text)) {
          MultiCell(kLeft, kTextW, 7.2, text, Border::kNone, Align::kRight, false);
        } else if (isLegalSalutationLine(text)) {
          MultiCell(kLeft, kTextW, 7.2, text, Border::kNone, Align::kLeft, false);
        } else {
          // Two ideographic spaces indent the first line by two characters. They are added after
          // trimming, which would take them off again.
          MultiCell(kLeft, kTextW, 7.2, "\u3000\u3000" + text, Border::kNone, Align::kJustify, false);
        }
        y_ += 1.5;
        return;
    }
  }

 private:
  void NewPage() {
    if (page_ > 0) {
      // Runs before page_ goes up, so the footer carries the number of the page being left.
      Footer();
      if (drawing_) cairo_show_page(cr_);
    }
    ++page_;
    y_ = kTop;
  }

  void Footer() {
    // A page can break in the middle of a cell, so the font and grey of that cell are saved here
    // and put back at the end. The layout's text is not restored; MultiCell lays its own out
    // again.
    const bool bold = bold_;
    const double size = size_;
    const int grey = text_grey_;
    SetFont(false, 9);
    text_grey_ = 90;
    // The footer sits inside the bottom margin: drawn line by line without page breaks.
    Lines(kLeft, kPageW - 2 * kLeft, "第 " + std::to_string(page_) + " / " + std::to_string(total_) + " 页", Align::kCenter,
          true);
    DrawLines(kLeft, kPageW - 2 * kLeft, kPageH - kFooterFromBottom, 6, 0, 1, Border::kNone, false);
    SetFont(bold, size);
    text_grey_ = grey;
  }

  // Only records the choice; it takes effect at the next Lines call, so set the font before
  // measuring.
  void SetFont(bool bold, double points) {
    bold_ = bold;
    size_ = points;
  }

  void SetGrey(int grey) { cairo_set_source_rgb(cr_, grey / 255.0, grey / 255.0, grey / 255.0); }

  // Lays `text` out in the current font to the width of a cell (its margins taken off).
  // `wide_spaces`: the serif face's spaces are so narrow that a reader (and a text extraction)
  // sees none; each gets the width of a digit more.
  int Lines(double x, double w, const std::string& text, Align align, bool wide_spaces = false) {
    (void)x;
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kLegalFontFamily);
    pango_font_description_set_weight(font, bold_ ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_size(font, static_cast<int>(size_ * PANGO_SCALE));
    pango_layout_set_font_description(layout_.get(), font);
    pango_font_description_free(font);
    // A full-width cell gives 146.5 - 2.4 = 144.1 mm, about 408.5 points, in Pango units. The
    // floor of 1 mm matters because Pango takes a width of -1 as no wrapping.
    pango_layout_set_width(layout_.get(), static_cast<int>(Pt(std::max(w - 2 * kCellMargin, 1.0)) * PANGO_SCALE));
    // Breaks inside a word when it does not fit a line, so a long unbroken string cannot run out
    // of its cell.
    pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout_.get(), align == Align::kCenter  ? PANGO_ALIGN_CENTER
                                              : align == Align::kRight ? PANGO_ALIGN_RIGHT
                                                                       : PANGO_ALIGN_LEFT);
    // Set on every call, since the shared layout would otherwise keep the justification of the
    // text before.
    pango_layout_set_justify(layout_.get(), align == Align::kJustify);
    const std::string drawable = Drawable(text);
    pango_layout_set_text(layout_.get(), drawable.data(), static_cast<int>(drawable.size()));
    PangoAttrList* attrs = nullptr;
    if (wide_spaces) {
      attrs = pango_attr_list_new();
      for (size_t at = drawable.find(' '); at != std::string::npos; at = drawable.find(' ', at + 1)) {
        PangoAttribute* gap = pango_attr_letter_spacing_new(static_cast<int>(size_ * 0.5 * PANGO_SCALE));
        // Attribute ranges are byte offsets into the drawable text, end excluded; a space is one
        // byte. For the 9 point footer each space gains 4.5 points.
        gap->start_index = static_cast<guint>(at);
        gap->end_index = static_cast<guint>(at + 1);
        pango_attr_list_insert(attrs, gap);
      }
    }
    // A null list clears the attributes of an earlier call, so the footer's wide spaces do not
    // leak into body text. The layout holds its own reference, hence the unref below.
    pango_layout_set_attributes(layout_.get(), attrs);
    if (attrs != nullptr) pango_attr_list_unref(attrs);
    return pango_layout_get_line_count(layout_.get());
  }

  // Draws lines [first, last) of the current layout from `top`, each `lh` high.
  void DrawLines(double x, double w, double top, double lh, int first, int last, Border border, bool fill) {
    if (!drawing_) return;
    PangoLayoutIter* iter = pango_layout_get_iter(layout_.get());
    int index = 0;
    do {
      // In a do-while loop continue jumps to the condition, so the index and the iterator still
      // advance together past the skipped lines.
      if (index < first) continue;
      if (index >= last) break;
      const double line_top = top + (index - first) * lh;
      if (fill) {
        SetGrey(fill_grey_);
        cairo_rectangle(cr_, Pt(x), Pt(line_top), Pt(w), Pt(lh));
        cairo_fill(cr_);
      }
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      const double baseline = pango_layout_iter_get_baseline(iter);
      const double line_h = static_cast<double>(logical.height) / PANGO_SCALE;
      // Centres the line's logical box in the line height, then goes down by the ascent to the
      // baseline. A 7.2 mm line is about 20.4 points high, so text 16.4 points high gets 2 points
      // above and below.
      const double y = Pt(line_top) + (Pt(lh) - line_h) / 2 + (baseline - logical.y) / PANGO_SCALE;
      SetGrey(text_grey_);
      // logical.x holds the offset that centring or right alignment gave the line; without it
      // every line would start at the left margin.
      cairo_move_to(cr_, Pt(x + kCellMargin) + static_cast<double>(logical.x) / PANGO_SCALE, y);
      pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(iter));
    } while (++index, pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    if (border == Border::kNone) return;
    // Covers only the lines drawn by this call, so a cell split across pages gets a closed border
    // on each of them.
    const double height = (last - first) * lh;
    SetGrey(kBorderGrey);
    cairo_set_line_width(cr_, Pt(0.2));
    if (border == Border::kAll) {
      cairo_rectangle(cr_, Pt(x), Pt(top), Pt(w), Pt(height));
    } else {
      cairo_move_to(cr_, Pt(x), Pt(top));
      cairo_line_to(cr_, Pt(x), Pt(top + height));
    }
    cairo_stroke(cr_);
  }

  // A multi-line cell: wraps to the width, breaks pages where a line would pass the bottom
  // margin, and leaves the position below it.
  void MultiCell(double x, double w, double lh, const std::string& text, Border border, Align align, bool fill) {
    const int count = std::max(Lines(x, w, text, align), 1);
    int first = 0;
    while (first < count) {
      // The 1e-9 keeps a line that fits exactly from being lost to rounding. A fresh page holds
      // 246.2 / 7.2, so 34 body lines. lh must not exceed 246.2, or fit would be 0 on every page
      // and the loop would not end.
      int fit = static_cast<int>((kPageH - kBottom - y_) / lh + 1e-9);
      if (fit <= 0) {
        NewPage();
        // The new page's footer laid the footer text out: lay this cell's text out again.
        Lines(x, w, text, align);
        continue;
      }
      const int last = std::min(count, first + fit);
      DrawLines(x, w, y_, lh, first, last, border, fill);
      y_ += (last - first) * lh;
      first = last;
    }
  }

  void Table(const std::vector<LegalRow>& rows) {
    size_t columns = 0;
    for (const LegalRow& row : rows) columns = std::max(columns, row.size());
    if (columns == 0) return;
    // Rows may be shorter than the widest one; their missing cells read as empty text.
    auto cell_text = [&](size_t j, size_t k) {
      return k < rows[j].size() ? std::string(TrimSpace(plainLegalRuns(rows[j][k]))) : std::string();
    };
    // More than six columns would leave under 24.4 mm each, so every row after the first becomes a
    // list of full-width cells, each led by its column name from the first row.
    if (columns > 6) {
      std::vector<std::string> names;
      for (size_t k = 0; k < columns; ++k) {
        std::string name = cell_text(0, k);
        names.push_back(name.empty() ? "第 " + std::to_string(k + 1) + " 列" : name);
      }
      for (size_t j = 1; j < rows.size(); ++j) {
        SetFont(true, 10.5);
        MultiCell(kLeft, kTextW, 6.4, "表格第 " + std::to_string(j) + " 项", Border::kNone, Align::kLeft, false);
        SetFont(false, 10.5);
        for (size_t k = 0; k < rows[j].size(); ++k) {
          MultiCell(kLeft, kTextW, 6.4, names[k] + "：" + cell_text(j, k), Border::kAll, Align::kLeft, false);
        }
      }
      return;
    }
    const double width = kTextW / static_cast<double>(columns);
    // A row and its height as it is drawn; the header row is drawn again atop every page the
    // table continues on, so each page's columns are named.
    auto row_height = [&](size_t j, std::vector<std::string>* texts) {
      // Must choose the same font as DrawRow, bold for row 0, or the measured line count would not
      // match the drawn one.
      SetFont(j == 0, 10.5);
      int most = 1;
      for (size_t k = 0; k < columns; ++k) {
        texts->push_back(cell_text(j, k));
        most = std::max(most, Lines(kLeft, width, texts->back().empty() ? " " : texts->back(), Align::kLeft));
      }
      // The tallest cell sets the height, with 1 mm above and below the text: three lines give 6.2
      // * 3 + 2 = 20.6 mm.
      return 6.2 * most + 2;
    };
    std::vector<std::string> head_texts;
    const double head_height = row_height(0, &head_texts);
    // 50.8 is the top and bottom margin together. The header repeats only if it takes at most a
    // quarter of the body, 61.55 mm: nine lines (57.8 mm) do, ten (64 mm) do not.
    const bool head_repeats = rows.size() > 1 && head_height <= (kPageH - 50.8) / 4;
    for (size_t j = 0; j < rows.size(); ++j) {
      const bool head = j == 0;
      fill_grey_ = 237;
      std::vector<std::string> texts;
      const double height = row_height(j, &texts);
      // A row that no page could hold, from 40 lines (250 mm) on, is written as one full-width
      // cell per column, because MultiCell can split across pages and DrawRow cannot.
      if (height > kPageH - 50.8) {
        for (size_t k = 0; k < columns; ++k) {
          MultiCell(kLeft, kTextW, 6.2, "第 " + std::to_string(k + 1) + " 列：" + texts[k], Border::kAll, Align::kLeft, head);
        }
        continue;
      }
      if (y_ + height > kPageH - kBottom) {
        NewPage();
        if (!head && head_repeats) DrawRow(head_texts, width, head_height, true);
      }
      DrawRow(texts, width, height, head);
    }
  }

  void DrawRow(const std::vector<std::string>& texts, double width, double height, bool head) {
    fill_grey_ = 237;
    SetFont(head, 10.5);
    for (size_t k = 0; k < texts.size(); ++k) {
      const double x = kLeft + static_cast<double>(k) * width;
      if (drawing_) {
        cairo_rectangle(cr_, Pt(x), Pt(y_), Pt(width), Pt(height));
        if (head) {
          SetGrey(fill_grey_);
          // Keeps the rectangle's path, which the stroke below needs for the border.
          cairo_fill_preserve(cr_);
        }
        SetGrey(kBorderGrey);
        cairo_set_line_width(cr_, Pt(0.2));
        cairo_stroke(cr_);
      }
      // Measuring the row left another cell's text in the shared layout, so each cell is laid out
      // again just before it is drawn.
      const int count = Lines(x, width, texts[k], Align::kLeft);
      DrawLines(x, width, y_ + 1, 6.2, 0, count, Border::kNone, false);
    }
    y_ += height;
  }

  cairo_t* cr_;
  bool drawing_;
  int total_;
  std::unique_ptr<PangoLayout, GObjectDeleter> layout_;
  int page_ = 0;
  double y_ = kTop;
  bool bold_ = false;
  double size_ = 12;
  int text_grey_ = 0;
  int fill_grey_ = 245;
};

// Cairo hands the PDF over in pieces; closure is the std::string that collects them and must live
// until the surface is finished.
cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

int CountPages(const LegalDocument& doc) {
  // One pixel is enough: the counting pass paints nothing and needs the context only to create a
  // layout.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(surface);
  int pages = 0;
  {
    Renderer renderer(cr, false, 0);
    renderer.Begin();
    for (const LegalBlock& block : doc.blocks) renderer.Block(block);
    // End is not needed for counting, as the last footer adds no page.
    pages = renderer.pages();
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return pages;
}

}  // namespace

Result<std::string> buildLegalDocumentPDFWithMetadata(const LegalDocument& doc, std::string_view creator,
                                                      std::string_view company, std::string_view application) {
  (void)company;
  (void)VUSK_TRY(legalDeliveryFonts());  // the installed font or a clear refusal, never a substitute
  // A character no installed face has would be drawn as an empty box: refused, with its name.
  const LegalGlyphCoverage coverage = VUSK_TRY(legalGlyphCoverage(legalDocumentTextCodePoints(doc)));
  if (!coverage.nowhere.empty()) return Error::New(legalPdfMissingGlyphsText(coverage.nowhere));

  // Has to come before the drawing pass, because the first footer already prints the total.
  const int total = CountPages(doc);
  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendToString, &bytes, Pt(kPageW), Pt(kPageH));
  for (auto [key, value] : {std::pair{CAIRO_PDF_METADATA_TITLE, Drawable(doc.title)},
                            {CAIRO_PDF_METADATA_AUTHOR, Drawable(creator)},
                            {CAIRO_PDF_METADATA_CREATOR, Drawable(application)},
                            {CAIRO_PDF_METADATA_CREATE_DATE, std::string("1970-01-01T00:00:00Z")},
                            {CAIRO_PDF_METADATA_MOD_DATE, std::string("1970-01-01T00:00:00Z")}}) {
    // Drawable also turns null characters into U+FFFD, so c_str() does not cut a title short. The
    // fixed dates keep the time of the run out of the file.
    cairo_pdf_surface_set_metadata(surface, key, value.c_str());
  }
  cairo_t* cr = cairo_create(surface);
  {
    Renderer renderer(cr, true, total);
    renderer.Begin();
    for (const LegalBlock& block : doc.blocks) renderer.Block(block);
    renderer.End();
  }
  // Emits the last page, which no NewPage call follows.
  cairo_show_page(cr);
  // Cairo keeps the first error of a context, so one look after all drawing is enough, but it must
  // come before the context is destroyed.
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  // Writes the rest of the PDF through AppendToString; bytes is complete only after this, and
  // errors in that last output show up in the surface's status.
  cairo_surface_finish(surface);
  const cairo_status_t finished = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (drawn != CAIRO_STATUS_SUCCESS || finished != CAIRO_STATUS_SUCCESS) {
    return Error::New(std::string("生成 PDF: ") + cairo_status_to_string(drawn != CAIRO_STATUS_SUCCESS ? drawn : finished));
  }
  if (bytes.size() < 5 || !bytes.starts_with("%PDF-")) return Error::New("PDF 生成结果无效");
  // PDF names an embedded TrueType font program FontFile2 and a CFF one FontFile3; either will do,
  // but the font's name must be found as well.
  const bool font_program = bytes.find("/FontFile2") != std::string::npos || bytes.find("/FontFile3") != std::string::npos;
  if (!font_program || ToLowerASCII(bytes).find("notoserifcjk") == std::string::npos) {
    return Error::New("PDF 未嵌入中文字体，已拒绝保存不可靠的交付文件");
  }
  return bytes;
}

}  // namespace vusk::desktop
