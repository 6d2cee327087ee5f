/*
 * Gathers the code points a legal document needs and cuts a font face down to them with HarfBuzz.
 * The collectors walk title, runs and table cells into a std::set, which drops duplicates and
 * keeps a fixed order; such a set is what the subsetter is fed. The font functions take the file
 * as a view and wrap it in a HarfBuzz blob without copying, so the caller's bytes must stay alive
 * and unchanged for the whole call. No state is kept between calls.
 */
#include "desktop/delivery/legal_font_subset.h"

#include <hb-subset.h>
#include <hb.h>

#include <memory>

#include "internal/base/format.h"

namespace vusk::desktop {
namespace {

struct BlobDeleter {
  void operator()(hb_blob_t* blob) const { hb_blob_destroy(blob); }
};
struct FaceDeleter {
  void operator()(hb_face_t* face) const { hb_face_destroy(face); }
};
struct InputDeleter {
  void operator()(hb_subset_input_t* input) const { hb_subset_input_destroy(input); }
};

// Repairs the text first, so DecodeRune meets only valid UTF-8, then steps by each rune's byte
// length. Control characters below 0x20, such as line feeds, are left out.
void AddText(std::set<char32_t>& out, std::string_view text) {
  const std::string valid = ToValidUtf8(text);
  for (size_t i = 0; i < valid.size();) {
    const auto [rune, len] = DecodeRune(valid, i);
    if (rune >= 0x20) out.insert(static_cast<char32_t>(rune));
    i += static_cast<size_t>(len);
  }
}

void AddRuns(std::set<char32_t>& out, const std::vector<LegalRun>& runs) {
  for (const LegalRun& run : runs) {
    AddText(out, run.text);
    AddText(out, run.link);
  }
}

// The name entries kept: family and style names, copyright, trademark, maker, designer, the
// addresses and the licence with its address, which the font licence asks to travel with it.
constexpr unsigned kKeptNames[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

}  // namespace

std::set<char32_t> legalDocumentCodePoints(const LegalDocument& doc) {
  std::set<char32_t> out = legalDocumentTextCodePoints(doc);
  for (char32_t c = 0x20; c < 0x7F; ++c) out.insert(c);
  // The footer's "第 1 / 2 页" too.
  for (char32_t c : {U'（', U'）', U'\uFFFD', U'第', U'页'}) out.insert(c);
  return out;
}

std::set<char32_t> legalDocumentTextCodePoints(const LegalDocument& doc) {
  std::set<char32_t> out;
  AddText(out, doc.title);
  for (const LegalBlock& block : doc.blocks) {
    AddRuns(out, block.runs);
    for (const LegalRow& row : block.table) {
      for (const LegalCell& cell : row) AddRuns(out, cell);
    }
  }
  return out;
}

namespace {

std::unique_ptr<hb_face_t, FaceDeleter> OpenFace(std::string_view file, unsigned face) {
  // HarfBuzz takes the length as a 32-bit unsigned: without this test a file of 4 GiB plus 10
  // bytes would be read as 10 bytes long.
  if (file.empty() || file.size() > UINT32_MAX) return nullptr;
  std::unique_ptr<hb_blob_t, BlobDeleter> blob(
      hb_blob_create_or_fail(file.data(), static_cast<unsigned>(file.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  if (!blob || face >= hb_face_count(blob.get())) return nullptr;
  // The face takes its own reference to the blob, so the blob may be released on return; the bytes
  // behind file remain the caller's.
  return std::unique_ptr<hb_face_t, FaceDeleter>(hb_face_create(blob.get(), face));
}

}  // namespace

bool fontFaceHasTrueTypeOutlines(std::string_view file, unsigned face) {
  auto f = OpenFace(file, face);
  if (!f) return false;
  // A missing table comes back as an empty blob, not null, so the length decides.
  std::unique_ptr<hb_blob_t, BlobDeleter> glyf(hb_face_reference_table(f.get(), HB_TAG('g', 'l', 'y', 'f')));
  return hb_blob_get_length(glyf.get()) > 0;
}

std::set<char32_t> fontFaceCodePoints(std::string_view file, unsigned face) {
  std::set<char32_t> out;
  auto f = OpenFace(file, face);
  if (!f) return out;
  hb_set_t* set = hb_set_create();
  hb_face_collect_unicodes(f.get(), set);
  // Starting from HB_SET_VALUE_INVALID makes hb_set_next give the smallest member first; it
  // returns false after the last.
  for (hb_codepoint_t c = HB_SET_VALUE_INVALID; hb_set_next(set, &c);) out.insert(static_cast<char32_t>(c));
  hb_set_destroy(set);
  return out;
}

Result<std::string> subsetLegalFont(std::string_view file, unsigned face, const std::set<char32_t>& codePoints) {
  if (file.size() > UINT32_MAX) return Error::New("裁剪交付字体: 字体文件过大");
  std::unique_ptr<hb_blob_t, BlobDeleter> blob(
      hb_blob_create_or_fail(file.data(), static_cast<unsigned>(file.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  if (!blob) return Error::New("裁剪交付字体: 字体文件无法读取");
  if (face >= hb_face_count(blob.get())) return Error::New("裁剪交付字体: 字体文件中没有所需字形");
  std::unique_ptr<hb_face_t, FaceDeleter> source(hb_face_create(blob.get(), face));
  std::unique_ptr<hb_subset_input_t, InputDeleter> input(hb_subset_input_create_or_fail());
  if (!source || !input) return Error::New("裁剪交付字体: 内存不足");
  hb_set_t* unicodes = hb_subset_input_unicode_set(input.get());
  for (char32_t c : codePoints) hb_set_add(unicodes, static_cast<hb_codepoint_t>(c));
  // Like the Unicode set above, this set belongs to the input and must not be destroyed here.
  hb_set_t* names = hb_subset_input_set(input.get(), HB_SUBSET_SETS_NAME_ID);
  for (unsigned id : kKeptNames) hb_set_add(names, id);
  std::unique_ptr<hb_face_t, FaceDeleter> subset(hb_subset_or_fail(source.get(), input.get()));
  if (!subset) return Error::New("裁剪交付字体: 字形裁剪失败");
  std::unique_ptr<hb_blob_t, BlobDeleter> bytes(hb_face_reference_blob(subset.get()));
  unsigned length = 0;
  const char* data = hb_blob_get_data(bytes.get(), &length);
  if (data == nullptr || length == 0) return Error::New("裁剪交付字体: 字形裁剪失败");
  // Copies the bytes, because the blob that owns them is released on return.
  return std::string(data, length);
}

}  // namespace vusk::desktop
