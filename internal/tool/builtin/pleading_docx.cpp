// Rewriting a DOCX archive with a filled main document part.
#include <zip.h>

#include <memory>

#include <fmt/format.h>

#include "internal/fileutil/read.h"
#include "internal/tool/builtin/pleading.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string ZipError(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

// All entries of a form together, uncompressed: a real court form is a few megabytes, and a
// small archive that inflates to gigabytes must not take the memory of the whole program.
constexpr size_t kMaxFormBytes = fileutil::kMaxWholeFileBytes;

Error TooLarge() {
  return Error::New(fmt::format("模板解压后超过 {} MB，不是正常的 Word 文书", kMaxFormBytes >> 20));
}

// The entry's content, at most `room` bytes of it (more is an error).
Result<std::string> ReadEntry(zip_t* z, zip_uint64_t index, const char* name, size_t room) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return Error::New(fmt::format("open {}: {}", name, ZipError(z)));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string why = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return Error::New(fmt::format("read {}: {}", name, why));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > room - data.size()) {
      zip_fclose(f);
      return TooLarge();
    }
    data.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return data;
}

// Carries the form entry's comment, time, compression and extra fields over to the copy.
void CopyHeader(zip_t* src, zip_uint64_t i, const zip_stat_t& st, zip_t* dst, zip_uint64_t j) {
  zip_int32_t method = st.comp_method == ZIP_CM_STORE ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  zip_set_file_compression(dst, j, method, 0);
  if (st.valid & ZIP_STAT_MTIME) zip_file_set_mtime(dst, j, st.mtime, 0);
  zip_uint32_t clen = 0;
  if (const char* c = zip_file_get_comment(src, i, &clen, ZIP_FL_ENC_RAW); c && clen > 0) {
    zip_file_set_comment(dst, j, c, static_cast<zip_uint16_t>(clen), 0);
  }
  for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
    zip_int16_t count = zip_file_extra_fields_count(src, i, where);
    for (zip_int16_t k = 0; k < count; ++k) {
      zip_uint16_t id = 0, len = 0;
      const zip_uint8_t* data = zip_file_extra_field_get(src, i, k, &id, &len, where);
      // Fields libzip writes itself (zip64 sizes, UTF-8 names) are refused here; it makes them.
      if (data) zip_file_extra_field_set(dst, j, id, ZIP_EXTRA_FIELD_NEW, data, len, where);
    }
  }
}

}  // namespace

Result<std::string> fillDocxPlaceholders(const std::string& template_file,
                                         const PleadingValues& fields,
                                         const PleadingValues& checkboxes) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> src(zip_open(template_file.c_str(), ZIP_RDONLY, &err));
  if (!src) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = fmt::format("{}: {}", template_file, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Error::New("打开模板失败: " + why);
  }

  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (buffer == nullptr) {
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Error::New(why);
  }
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> buffer_ref(buffer, &zip_source_free);
  std::unique_ptr<zip_t, ZipCloser> dst(zip_open_from_source(buffer, ZIP_TRUNCATE, &ze));
  if (!dst) {
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Error::New(why);
  }
  zip_error_fini(&ze);
  zip_source_keep(buffer);  // the archive owns one reference; the bytes are read back after it

  // Entry contents must outlive zip_close, which reads them.
  std::vector<std::unique_ptr<std::string>> contents;
  size_t total = 0;
  bool filled = false;
  const zip_int64_t n = zip_get_num_entries(src.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(src.get(), i, 0, &st) != 0) {
      return Error::New(fmt::format("stat entry {}: {}", i, ZipError(src.get())));
    }
    const char* name = zip_get_name(src.get(), i, ZIP_FL_ENC_RAW);
    if (name == nullptr) return Error::New(ZipError(src.get()));
    // The sizes the archive declares are checked first; the reading counts what really comes.
    if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxFormBytes - total) return TooLarge();
    auto data =
        std::make_unique<std::string>(VUSK_TRY(ReadEntry(src.get(), i, name, kMaxFormBytes - total)));
    total += data->size();
    if (std::string_view(name) == kDocumentPart) {
      *data = VUSK_TRY(replacePleadingPlaceholders(*data, fields, checkboxes));
      filled = true;
    }
    zip_source_t* s = zip_source_buffer(dst.get(), data->data(), data->size(), 0);
    if (s == nullptr) return Error::New(ZipError(dst.get()));
    zip_int64_t j = zip_file_add(dst.get(), name, s, ZIP_FL_ENC_GUESS);
    if (j < 0) {
      zip_source_free(s);
      return Error::New(fmt::format("add {}: {}", name, ZipError(dst.get())));
    }
    CopyHeader(src.get(), i, st, dst.get(), static_cast<zip_uint64_t>(j));
    contents.push_back(std::move(data));
  }
  if (!filled) return Error::New("模板缺少 word/document.xml，不是 Word 文书");

  if (zip_close(dst.get()) != 0) return Error::New("write archive: " + ZipError(dst.get()));
  dst.release();

  if (zip_source_open(buffer) != 0) return Error::New("read archive back: cannot open buffer");
  std::string out;
  char buf[1 << 16];
  for (;;) {
    zip_int64_t got = zip_source_read(buffer, buf, sizeof buf);
    if (got < 0) {
      zip_source_close(buffer);
      return Error::New("read archive back: read failed");
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  zip_source_close(buffer);
  return out;
}

}  // namespace vusk::builtin
