// What a paste becomes in the composer: attached images (saved copies inside the workspace, each
// a numbered "[image #n]" label), an "@" reference to a pasted file path, a folded
// "[Pasted text #n · k lines]" label for a long text, or the text itself. The labels keep the
// composer short; expandPastedBlocks puts back what they stand for when the line is sent.
#include <algorithm>
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/chat/chat_tui.h"
#include "internal/chat/textfit.h"
#include "internal/control/attachments.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"
#include "internal/tui/width.h"

namespace vusk::chat {
namespace {

namespace fs = std::filesystem;

// The most clipboard text a paste takes: the composer's own limit is far below, a long text is
// folded, and nothing larger is worth holding in memory.
constexpr size_t clipboardTextCap = size_t{10} << 20;

std::string workspaceOf(const std::shared_ptr<control::SessionAPI>& c) {
  const std::string root = c ? c->WorkspaceRoot() : "";
  return root.empty() ? "." : root;
}

bool isDataImage(std::string_view s) {
  const std::string t = ToLower(TrimSpace(s));
  return t.size() > 10 && t.rfind("data:image/", 0) == 0;
}

// A data URL of an image, or a path with an image extension.
bool looksLikeImageSource(std::string_view source) {
  if (isDataImage(source)) return true;
  auto path = pastedImagePath(source);
  if (!path) return false;
  const size_t slash = path->rfind('/');
  const size_t dot = path->rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = ToLower(path->substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (size_t from = 0; from <= text.size();) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    if (std::string t(TrimSpace(text.substr(from, nl - from))); !t.empty()) out.push_back(std::move(t));
    from = nl + 1;
  }
  return out;
}

Result<std::string> savePastedImageSource(const std::string& root, std::string_view source) {
  const std::string t(TrimSpace(source));
  if (isDataImage(t)) return control::SaveImageDataURL(root, t);
  if (auto path = pastedImagePath(t)) return control::SaveImageFile(root, *path);
  return Error::New("unsupported pasted image source");
}

std::string normalizeBreaks(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
  std::replace(text.begin(), text.end(), '\r', '\n');
  return text;
}

}  // namespace

// A local path in the forms terminals and file managers paste ("@", quotes, file://, ~/).
std::optional<std::string> pastedImagePath(std::string_view source) {
  std::string v(TrimSpace(source));
  if (!v.empty() && v[0] == '@') v.erase(0, 1);
  const bool quoted = v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''));
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.erase(0, 1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.pop_back();
  if (v.empty() || (!quoted && v.find_first_of(" \t\r\n") != std::string::npos)) return std::nullopt;
  const std::string lower = ToLower(v);
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return std::nullopt;
  if (v.rfind("file://", 0) == 0) {
    std::string path;
    const std::string rest = v.substr(7);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    // Percent escapes decoded; an escape that is not two hex digits makes no path.
    for (size_t i = slash; i < rest.size(); ++i) {
      if (rest[i] != '%') {
        path += rest[i];
        continue;
      }
      if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
        return std::nullopt;
      }
      path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    if (path.empty()) return std::nullopt;
    v = path;
  }
  if (v.rfind("~/", 0) == 0) {
    if (const char* home = std::getenv("HOME"); home && *home) v = std::string(home) + v.substr(1);
  }
  return fs::path(v).lexically_normal().string();
}

namespace {

// The first `c` at or after a position, remembered so that a scan asking again from further on
// before that place does not search the same bytes twice.
class nextByte {
 public:
  nextByte(std::string_view text, char c) : text_(text), c_(c) {}
  size_t from(size_t pos) {
    if (!known_ || pos < asked_ || (found_ != std::string_view::npos && pos > found_)) {
      found_ = text_.find(c_, pos);
      asked_ = pos;
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  char c_;
  bool known_ = false;
  size_t asked_ = 0;
  size_t found_ = std::string_view::npos;
};

struct markdownImages {
  std::vector<std::string> sources;
  std::string rest;  // the text without them
};

// The markdown images `![alt](source)` of a text, found as the pattern !\[[^\]]*\]\(([^)]+)\)
// finds them, by a scan of its own: the library's pattern matcher recursed once per character of
// the alt text and overflowed the stack on a paste with a long run after "![" (100 KB did it).
markdownImages scanMarkdownImages(std::string_view t) {
  markdownImages out;
  nextByte closeBracket(t, ']'), closeParen(t, ')');
  size_t copied = 0, at = 0;
  while (true) {
    const size_t open = t.find("![", at);
    if (open == std::string_view::npos) break;
    const size_t close = closeBracket.from(open + 2);
    if (close == std::string_view::npos) break;  // no later image can close either
    if (close + 1 < t.size() && t[close + 1] == '(') {
      const size_t end = closeParen.from(close + 2);
      if (end == std::string_view::npos) break;
      if (end > close + 2) {
        out.sources.emplace_back(t.substr(close + 2, end - close - 2));
        out.rest.append(t.substr(copied, open - copied));
        copied = at = end + 1;
        continue;
      }
    }
    at = open + 1;
  }
  out.rest.append(t.substr(copied));
  return out;
}

}  // namespace

// The image sources of a paste that is nothing but images; empty otherwise.
std::vector<std::string> pastedImageSources(std::string_view paste) {
  const std::string t(TrimSpace(paste));
  if (t.empty()) return {};
  if (isDataImage(t)) return {t};
  markdownImages images = scanMarkdownImages(t);
  if (!images.sources.empty() && TrimSpace(images.rest).empty()) return std::move(images.sources);
  std::vector<std::string> lines = nonEmptyLines(t);
  if (!lines.empty() && std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return looksLikeImageSource(l); })) {
    return lines;
  }
  std::vector<std::string> fields;
  for (std::string_view f : SplitFields(t)) fields.emplace_back(f);
  if (fields.size() > 1 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return looksLikeImageSource(f); })) {
    return fields;
  }
  return {};
}

// "@path" for a pasted path (with a slash) that names an existing regular file; not read or copied.
std::optional<std::string> pastedFileRef(std::string_view paste) {
  auto path = pastedImagePath(paste);
  if (!path || path->find_first_of("/\\") == std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::file_status st = fs::status(*path, ec);
  // Only a regular file: a device or FIFO named in a paste (/dev/zero) would be read as a file.
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  return "@" + *path;
}

bool shouldFoldPaste(std::string_view text) {
  return codePoints(text) >= foldedPasteMinChars || pastedLineCount(text) >= foldedPasteMinLines;
}

void chatTUI::insertFoldedPaste(const std::string& text) {
  const std::string label = i18n::Sprintf(i18n::M().PastedTextLabelFmt, nextPasteID++, pastedLineCount(text));
  pastedBlocks.push_back({label, text, false});
  input.InsertText(label + " ");
  growInputToFit();
  updateCompletion();
}

void chatTUI::insertImageRef(const std::string& path) {
  const std::string label = i18n::Sprintf("[image #%d]", nextPasteID++);
  pastedBlocks.push_back({label, "@" + path, true});
  input.InsertText(label + " ");
  growInputToFit();
  updateCompletion();
}

std::string chatTUI::expandPastedBlocks(const std::string& text) const {
  std::string out = text;
  for (const pastedBlock& b : pastedBlocks) {
    if (b.label.empty()) continue;
    const std::string with = b.image ? b.text
                                     : i18n::Sprintf("%s\n\n--- Begin %s ---\n%s\n--- End %s ---", b.label, b.label, b.text, b.label);
    // Replaced left to right, never inside what was put in (a pasted text may hold its label).
    for (size_t at = 0; (at = out.find(b.label, at)) != std::string::npos; at += with.size()) out.replace(at, b.label.size(), with);
  }
  return out;
}

std::string chatTUI::withImagePaths(const std::string& text) const {
  std::string out = text;
  for (const pastedBlock& b : pastedBlocks) {
    if (!b.image || b.label.empty()) continue;
    for (size_t at = 0; (at = out.find(b.label, at)) != std::string::npos; at += b.text.size()) out.replace(at, b.label.size(), b.text);
  }
  return out;
}

void chatTUI::handlePaste(std::string text) {
  if (hideComposer()) return;
  // A running turn takes no images from a paste (its path goes in as a reference instead), and a
  // typed answer to a question is never folded.
  insertPaste(std::move(text), state != tuiRunning, !(chooser && chooser->typing));
}

void chatTUI::insertPaste(std::string text, bool images, bool fold) {
  text = normalizeBreaks(std::move(text));
  if (images) {
    if (const std::vector<std::string> sources = pastedImageSources(text); !sources.empty()) {
      for (const std::string& src : sources) {
        auto saved = savePastedImageSource(workspaceOf(ctrl), src);
        if (!saved.ok()) notice("paste image: " + saved.error().Text());
        else insertImageRef(*saved);
      }
      return;
    }
  }
  if (auto ref = pastedFileRef(text)) {
    input.InsertText(tui::Sanitize(*ref) + " ");
  } else {
    // What the composer holds is typed text: no control bytes, no invalid UTF-8, no more than its limit.
    const std::string clean = tui::Sanitize(text);
    // A long paste stays whole but shows as one label; the label is replaced by the text on send.
    if (fold && shouldFoldPaste(clean)) return insertFoldedPaste(clean);
    const size_t used = codePoints(input.Value());
    input.InsertText(firstCodePoints(clean, used < composerCharLimit ? composerCharLimit - used : 0));
  }
  growInputToFit();
  updateCompletion();
}

void chatTUI::pasteFromClipboard(bool imageOnly) {
  if (!host_) return;
  const std::string root = workspaceOf(ctrl);
  host_->spawn([root, imageOnly](const Context&) -> std::function<void(chatTUI&)> {
    auto image = control::SaveClipboardImage(root);
    if (image.ok() || imageOnly) {
      return [image, imageOnly](chatTUI& m) {
        if (!image.ok()) return m.notice("paste image: " + image.error().Text());
        m.insertImageRef(*image);
      };
    }
    auto text = control::ReadClipboardText(clipboardTextCap);
    return [image, text](chatTUI& m) {
      if (!text.ok()) return m.notice("paste: " + image.error().Text() + "; text paste failed: " + text.error().Text());
      if (text->empty()) return m.notice("paste: " + image.error().Text());
      m.insertPaste(*text, true, true);
    };
  });
}

}  // namespace vusk::chat
