// Frozen bundles: segmentation of a material text, the two builders (which are also the
// re-validators of stored bundles) and the provider-safe URL rule.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/redteam/domain.h"
#include "internal/redteam/patterns.h"

namespace vusk::redteam {

using detail::Blank;
using detail::Chars;
using detail::HasAny;
using detail::P;
using detail::ValidText;

namespace {

// These ceilings bound the number of sources, exclusions and authorities per bundle, while the
// last one bounds the encoded authority list in bytes. ValidateLegalAuthority allows 65536 bytes
// of text per authority, so 16 full-length texts already reach 1048576 bytes. The size limit can
// therefore stop a bundle long before the count of 100 does.
constexpr size_t kMaxSources = 500;
constexpr size_t kMaxExclusions = 5000;
constexpr size_t kMaxAuthorities = 100;
constexpr size_t kMaxAuthorityJSONBytes = 1048576;

Error Fail(std::string_view message) { return Error::New(std::string(message)); }

// Byte offsets of every code point of a valid UTF-8 text, and the size at the end.
std::vector<size_t> CharOffsets(std::string_view text) {
  // For "aé" the result is {0, 1, 3}. The closing entry makes the number of code points size() -
  // 1, and lets a piece that ends at the last character use at[cut] like any other.
  std::vector<size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    // The minimum step of one byte keeps the loop moving even if the sequence length comes back as
    // zero.
    i += std::max<size_t>(1, ValidUtf8SequenceLength(text, i));
  }
  offsets.push_back(text.size());
  return offsets;
}

// Turns CRLF and lone CR into LF, then trims the ends, so "a\r\nb\rc" becomes "a\nb\nc". Segment
// offsets and hashes are computed on this result and do not index into the raw input.
std::string Normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return std::string(TrimSpace(out));
}

// Ordinal 12 of source "A" gives "A-S0012", and longer numbers are kept whole. The padding lets
// the plain string sort in CheckSource place 0002 before 0010. CheckSource rebuilds each ID with
// this function, so a change of format invalidates bundles that were already stored.
std::string SegmentID(std::string_view source_id, int64_t ordinal) {
  std::string number = std::to_string(ordinal);
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return std::string(source_id) + "-S" + number;
}

bool ValidCaseID(std::string_view id) {
  // The explicit length 3 is needed because the literal starts with a NUL byte. Taken as a C
  // string it would be empty and forbid nothing.
  return !Blank(id) && !HasAny(id, std::string_view("\0\r\n", 3)) && Chars(id) <= 256;
}

bool ValidProviderName(std::string_view name) {
  // Rejecting both slash characters keeps directory parts out of the name. The limit counts code
  // points, not bytes.
  return !Blank(name) && Chars(name) <= 128 && !HasAny(name, "\r\n\t/\\") && !CredentialLike(name);
}

bool ValidReasonCode(std::string_view code) {
  // BuildSourceManifest loops over the same three codes. A code added here but not there would
  // pass validation and then be absent from the manifest.
  return code == "directory" || code == "hidden" || code == "unsupported_extension";
}

}  // namespace

// Cuts the normalized text into consecutive pieces of at most `window` code points, preferring to
// end a piece just after a line break. StartChar and EndChar form a half-open range of code
// points, while the hash covers the UTF-8 bytes of the piece. The text is validated after
// normalization, and input that trims to nothing is an error, not an empty list.
Result<std::vector<FrozenMaterialSegment>> SegmentText(std::string_view source_id, std::string_view document_sha256,
                                                       bool redacted, std::string_view raw, int64_t window) {
  const std::string text = Normalize(raw);
  if (text.empty() || !IsValidUtf8(text) || window < 128 || !ValidateID(source_id) || !ValidDigest(document_sha256)) {
    return Fail("invalid segment input");
  }
  const std::vector<size_t> at = CharOffsets(text);
  // The offset table has one entry more than there are code points, hence the subtraction.
  const int64_t n = static_cast<int64_t>(at.size()) - 1;
  std::vector<FrozenMaterialSegment> out;
  int64_t start = 0, paragraph = 1, ordinal = 0;
  while (start < n) {
    int64_t cut = std::min(start + window, n);
    if (cut < n) {
      // The search runs backwards over the second half of the window. With window 128 and start 0
      // it looks at positions 127 down to 64, and a break at 100 gives cut 101, so the line feed
      // stays with the earlier piece. If no break is found, the cut stays at the full window.
      // Stopping at half prevents tiny pieces and guarantees that cut is greater than start.
      for (int64_t j = cut - 1; j >= start + window / 2; --j) {
        // Looking at one byte is enough, because in UTF-8 a line feed is a single byte that cannot
        // occur inside a longer sequence.
        if (text[at[j]] == '\n') {
          cut = j + 1;
          break;
        }
      }
    }
    const std::string_view piece(text.data() + at[start], at[cut] - at[start]);
    if (!Blank(piece)) {
      // The ordinal advances just for pieces that are stored, which keeps the IDs free of gaps, as
      // CheckSource demands.
      ++ordinal;
      out.push_back(FrozenMaterialSegment{.SourceID = std::string(source_id),
                                          .SegmentID = SegmentID(source_id, ordinal),
                                          .DocumentSHA256 = std::string(document_sha256),
                                          .SegmentSHA256 = SHA256Text(piece),
                                          .Page = 0,
                                          .Paragraph = paragraph,
                                          .StartChar = start,
                                          .EndChar = cut,
                                          .Text = std::string(piece),
                                          .Redacted = redacted});
    }
    paragraph += static_cast<int64_t>(std::count(piece.begin(), piece.end(), '\n')) + 1;
    start = cut;
  }
  return out;
}

namespace {

// Hashes the content of the bundle without BundleID and CreatedAt, so equal content under another
// ID or time gives the same digest. The arrays are hashed in their current order, so sources,
// segments and exclusions must be sorted before this call.
Result<std::string> MaterialHash(const FrozenMaterialBundle& b) {
  json::Value sources = json::Value::array(), exclusions = json::Value::array();
  for (const auto& s : b.Sources) sources.push_back(SourceToJSON(s));
  for (const auto& e : b.Exclusions) exclusions.push_back(ExclusionToJSON(e));
  return CanonicalSHA256(json::Value{{"SchemaVersion", b.SchemaVersion},
                                     {"CaseID", b.CaseID},
                                     {"WorkspaceIdentity", b.WorkspaceIdentity},
                                     {"RedactionEnabled", b.RedactionEnabled},
                                     {"Sources", std::move(sources)},
                                     {"Exclusions", std::move(exclusions)}});
}

// Checks one source and sorts its segments in place. The two ID sets are shared by all sources of
// a bundle and filled along the way. A failed call can leave entries behind, which does no harm
// because the builder gives up at the first error.
Status CheckSource(FrozenMaterialSource& s, bool redaction_enabled, std::unordered_set<std::string>& source_ids,
                   std::unordered_set<std::string>& segment_ids) {
  if (!ValidateID(s.SourceID) || source_ids.count(s.SourceID) != 0 || !ValidProviderName(s.ProviderName) ||
      Blank(s.PrivateLocator) || !IsValidUtf8(s.PrivateLocator) ||
      HasAny(s.PrivateLocator, std::string_view("\0\r\n", 3)) || s.PrivateLocator.size() > 8192 ||
      !ValidateID(s.LocatorVersion) || !ValidDigest(s.FileIdentity) || !s.Included) {
    return Fail("invalid material source");
  }
  source_ids.insert(s.SourceID);
  // A source without redaction must report zero in all three finding counters, and its flag must
  // agree with the setting of the whole bundle.
  if (!ValidDigest(s.OutputSHA256) || !ValidDigest(s.SourceSHA256) || s.Bytes < 1 || s.DetectedCount < 0 ||
      s.AppliedCount < 0 || s.UnselectedCount < 0 || s.Segments.empty() || s.Redacted != redaction_enabled ||
      (!s.Redacted && (s.DetectedCount != 0 || s.AppliedCount != 0 || s.UnselectedCount != 0))) {
    return Fail("invalid material source fingerprint");
  }
  // A lawyer may leave findings unredacted on purpose; every finding must be accounted for.
  if (s.Redacted && s.AppliedCount + s.UnselectedCount != s.DetectedCount) {
    return Fail("incomplete redaction coverage");
  }
  // Sorting comes first because the loop derives the expected ID from the position: index 0 must
  // hold ordinal 1, index 1 ordinal 2, and so on. A missing or repeated segment breaks that match.
  std::sort(s.Segments.begin(), s.Segments.end(),
            [](const auto& a, const auto& b) { return a.SegmentID < b.SegmentID; });
  int64_t bytes = 0, previous_end = 0;
  for (size_t i = 0; i < s.Segments.size(); ++i) {
    const FrozenMaterialSegment& g = s.Segments[i];
    // Segment IDs must be unique across the whole bundle, not just within the source, because
    // cards cite a segment by its ID alone.
    if (g.SourceID != s.SourceID || g.SegmentID != SegmentID(s.SourceID, static_cast<int64_t>(i + 1)) ||
        segment_ids.count(g.SegmentID) != 0 || !ValidateID(g.SegmentID) || Blank(g.Text) || !ValidText(g.Text) ||
        g.Page < 0 || g.Paragraph < 1 || g.Redacted != s.Redacted) {
      return Fail("invalid material segment");
    }
    segment_ids.insert(g.SegmentID);
    // The segments must tile the text: the first starts at 0 and each later one starts where its
    // predecessor ended. If the first covers 0 to 101, the second has to start at 101. The length
    // is compared in code points, as SegmentText counts them.
    if (g.SegmentSHA256 != SHA256Text(g.Text) || g.DocumentSHA256 != s.OutputSHA256 || g.StartChar < 0 ||
        g.StartChar >= g.EndChar || static_cast<int64_t>(Chars(g.Text)) != g.EndChar - g.StartChar ||
        g.StartChar != (i == 0 ? 0 : previous_end)) {
      return Fail("invalid material segment fingerprint");
    }
    previous_end = g.EndChar;
    bytes += static_cast<int64_t>(g.Text.size());
  }
  // This total is in UTF-8 bytes, unlike the ranges above, so a two-byte letter counts twice here
  // and once there.
  if (bytes != s.Bytes) return Fail("material source byte count does not match exposed segments");
  return Ok();
}

}  // namespace

// Takes the bundle by value, puts it into canonical order, checks it and fills in the digest. The
// incoming SchemaVersion and SHA256 are overwritten without being compared, so a caller that
// re-validates a stored bundle has to compare the returned digest with the stored one to notice a
// change.
Result<FrozenMaterialBundle> BuildMaterialBundle(FrozenMaterialBundle b) {
  b.SchemaVersion = std::string(kSchemaVersion);
  b.SHA256.clear();
  if (!ValidateID(b.BundleID) || !ValidCaseID(b.CaseID) || Blank(b.WorkspaceIdentity) ||
      b.WorkspaceIdentity.size() > 256 || b.CreatedAt == kZeroTime || b.Sources.empty() ||
      b.Sources.size() > kMaxSources || b.Exclusions.size() > kMaxExclusions) {
    return Fail("invalid material bundle identity");
  }
  // Ordering by name and then reason makes the digest independent of the order in which exclusions
  // were collected.
  std::sort(b.Exclusions.begin(), b.Exclusions.end(), [](const auto& x, const auto& y) {
    return x.ProviderName != y.ProviderName ? x.ProviderName < y.ProviderName : x.ReasonCode < y.ReasonCode;
  });
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : b.Exclusions) {
    if (!ValidProviderName(e.ProviderName) || !ValidReasonCode(e.ReasonCode)) return Fail("invalid material exclusion");
    // The pair must be unique, so one name may appear again under a different reason.
    if (!seen.emplace(e.ProviderName, e.ReasonCode).second) return Fail("duplicate material exclusion");
  }
  std::sort(b.Sources.begin(), b.Sources.end(), [](const auto& x, const auto& y) { return x.SourceID < y.SourceID; });
  std::unordered_set<std::string> source_ids, segment_ids;
  for (auto& s : b.Sources) VUSK_TRY(CheckSource(s, b.RedactionEnabled, source_ids, segment_ids));
  // The digest comes last, since CheckSource still reorders the segments inside each source.
  b.SHA256 = VUSK_TRY(MaterialHash(b));
  return b;
}

// Works like BuildMaterialBundle, except that an empty list of authorities is accepted. A single
// unverified or invalid authority fails the whole bundle instead of being left out.
Result<FrozenLegalBundle> BuildLegalBundle(FrozenLegalBundle b) {
  b.SchemaVersion = std::string(kSchemaVersion);
  b.SHA256.clear();
  if (!ValidateID(b.BundleID) || !ValidCaseID(b.CaseID) || b.CreatedAt == kZeroTime ||
      b.Authorities.size() > kMaxAuthorities) {
    return Fail("invalid legal bundle identity");
  }
  std::sort(b.Authorities.begin(), b.Authorities.end(),
            [](const auto& x, const auto& y) { return x.AuthorityID < y.AuthorityID; });
  std::unordered_set<std::string> ids;
  json::Value authorities = json::Value::array();
  for (const auto& a : b.Authorities) {
    if (!ValidateID(a.AuthorityID) || !ids.insert(a.AuthorityID).second || !a.Verified) {
      return Fail("invalid legal authority identity");
    }
    VUSK_TRY(ValidateLegalAuthority(a));
    authorities.push_back(AuthorityToJSON(a));
  }
  // The list is encoded here just to measure it, before it is moved into the value that gets
  // hashed.
  auto encoded = json::Write(authorities);
  if (!encoded.ok() || encoded->size() > kMaxAuthorityJSONBytes) return Fail("legal bundle exceeds the safe size limit");
  b.SHA256 = VUSK_TRY(CanonicalSHA256(json::Value{
      {"SchemaVersion", b.SchemaVersion}, {"CaseID", b.CaseID}, {"Authorities", std::move(authorities)}}));
  return b;
}

namespace {

// 2000 and 2024 are leap years, 1900 and 2023 are not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYY-MM-DD naming a real calendar day.
bool ValidDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  // Checking every digit position first means std::stoi below cannot meet text it would throw on.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  const int y = std::stoi(std::string(d.substr(0, 4))), m = std::stoi(std::string(d.substr(5, 2))),
            day = std::stoi(std::string(d.substr(8, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || day < 1) return false;
  // February 29 gives a limit of 28 + 1 in 2024 and of 28 in 2023, so the same day passes in one
  // year and fails in the other.
  return day <= kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
}

// Percent-decoding of a path segment: fails on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must lie inside the text, so "%4" and "%zz" fail while "%41" yields "A".
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

// The scheme of a URL text and where the rest starts; no scheme: npos.
size_t SchemeEnd(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return i;
    return std::string_view::npos;
  }
  return std::string_view::npos;
}

// Lexical cleaning of a slash path as the standard library does it.
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool ValidHostText(std::string_view host) {
  for (char c : host) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters. An empty host passes here, and the caller rejects it.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Splits the URL by hand and accepts just an http or https address with a host, an optional
// numeric port and an already clean path. Surrounding whitespace is ignored. Shape errors share
// one message, while user information, a query or a fragment is reported after the rest has
// parsed.
Status ValidateProviderSafeURL(std::string_view raw) {
  const std::string_view url = TrimSpace(raw);
  // The credential check runs on the literal and on the decoded text, so percent-encoding does not
  // hide a match. A malformed escape anywhere in the URL also ends here, with the same message.
  const auto decoded = PathUnescape(url);
  if (CredentialLike(url) || !decoded || CredentialLike(*decoded)) {
    return Fail("legal source URL contains credential-like data");
  }
  const Error not_absolute = Fail("legal source URL must be an absolute HTTP(S) URL");
  const size_t colon = SchemeEnd(url);
  if (colon == std::string_view::npos) return not_absolute;
  const std::string scheme = ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // The query is cut off before the authority is located, so a slash or "@" inside it cannot shift
  // the host boundary.
  const size_t question = rest.find('?');
  const bool has_query = question != std::string_view::npos;
  if (has_query) rest = rest.substr(0, question);
  if ((scheme != "http" && scheme != "https") || rest.substr(0, 2) != "//") return not_absolute;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last "@" ends the user information, so the host is what follows it even when there are
  // several.
  const size_t at = authority.rfind('@');
  const bool has_user = at != std::string_view::npos;
  std::string_view host = has_user ? authority.substr(at + 1) : authority;
  if (!ValidHostText(host)) return not_absolute;
  std::string_view hostname = host;
  // A bracketed host contains colons of its own and needs separate port handling: "[::1]:8080"
  // gives the hostname "::1" and the remainder ":8080". After the bracket, nothing but a colon and
  // digits may follow.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return not_absolute;
    hostname = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || after.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
      return not_absolute;
    }
  } else if (const size_t port = host.rfind(':'); port != std::string_view::npos) {
    // The port may be empty but must otherwise be all digits; its numeric range is not checked.
    if (host.find_first_not_of("0123456789", port + 1) != std::string_view::npos) return not_absolute;
    hostname = host.substr(0, port);
  }
  if (hostname.empty() || !PathUnescape(path)) return not_absolute;
  if (has_user || has_query || url.find('#') != std::string_view::npos) {
    return Fail("legal source URL must be a canonical query-free URL without credentials or fragment");
  }
  std::string_view trimmed = path;
  if (!trimmed.empty() && trimmed[0] == '/') trimmed.remove_prefix(1);
  // The path must equal its cleaned form. "/a/b" and "/" pass and so does no path at all, while
  // "/a/", "/a//b" and "/a/../b" are refused because cleaning changes them.
  const std::string cleaned = CleanPath("/" + std::string(trimmed));
  if (!(cleaned == path || (cleaned == "/" && path.empty()))) return Fail("legal source URL path is not canonical");
  return Ok();
}

namespace {

// True when the text parses as a URL reference with user information.
bool CarriesURICredentials(std::string_view s) {
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  const size_t colon = SchemeEnd(s);
  const bool has_scheme = colon != std::string_view::npos;
  if (has_scheme) s.remove_prefix(colon + 1);
  if (const size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  if (s.substr(0, 2) != "//" || (!has_scheme && s.substr(0, 3) == "///")) return false;
  s.remove_prefix(2);
  const std::string_view authority = s.substr(0, s.find('/'));
  return authority.find('@') != std::string_view::npos;
}

}  // namespace

// Checks one authority field by field and returns the first problem found. The blank list leaves
// out the source URL and the three lifecycle dates: the dates are optional, and an empty URL is
// refused by the final call, which finds no scheme in it.
Status ValidateLegalAuthority(const FrozenLegalAuthority& a) {
  for (const std::string* f : {&a.Title, &a.Issuer, &a.LocalLocator, &a.Locator, &a.Text, &a.Status, &a.Jurisdiction,
                               &a.RetrievedAt}) {
    if (Blank(*f)) return Fail("legal authority fields are incomplete");
  }
  for (const std::string* f : {&a.Title, &a.Issuer, &a.LocalLocator, &a.Locator, &a.Text, &a.Status, &a.Jurisdiction,
                               &a.ProviderSafeSourceURL, &a.RetrievedAt}) {
    if (!ValidText(*f)) return Fail("legal authority contains invalid text");
  }
  // Text is left out of this list on purpose of its shape: the body may contain line breaks and
  // tabs, whereas metadata has to stay on one line.
  for (const std::string* f : {&a.Title, &a.Issuer, &a.LocalLocator, &a.Locator, &a.Status, &a.Jurisdiction,
                               &a.ProviderSafeSourceURL, &a.RetrievedAt, &a.PublishedOn, &a.EffectiveOn, &a.InvalidOn}) {
    if (HasAny(*f, "\r\n\t")) return Fail("legal authority metadata contains control whitespace");
  }
  if (Chars(a.Title) > 256 || Chars(a.Issuer) > 256 || Chars(a.Status) > 128 || Chars(a.Jurisdiction) > 128 ||
      Chars(a.LocalLocator) > 1024 || Chars(a.Locator) > 1024 || a.ProviderSafeSourceURL.size() > 2048 ||
      a.Text.size() > 65536) {
    return Fail("legal authority exceeds the safe field limit");
  }
  const std::string_view local = TrimSpace(a.LocalLocator);
  // Absolute paths, home-relative paths, drive letters and paths with two leading backslashes are
  // refused along with credentials, so the locator cannot expose a place on the local machine.
  if (CredentialLike(local) || local.starts_with("/") || local.starts_with("~") ||
      detail::Search(P().drive_letter_path, local) || local.starts_with("\\\\")) {
    return Fail("legal local locator contains credential-like data");
  }
  if (CarriesURICredentials(local)) return Fail("legal local locator contains URI credentials");
  if (!ParseTimestamp(a.RetrievedAt).ok()) return Fail("legal authority retrieval time is invalid");
  for (const std::string* d : {&a.PublishedOn, &a.EffectiveOn, &a.InvalidOn}) {
    if (!Blank(*d) && !ValidDate(*d)) return Fail("legal authority lifecycle date is invalid");
  }
  // Dates are compared as strings, which is correct because ValidDate has fixed the width and put
  // the year first: "2023-12-31" sorts before "2024-01-01". Equal dates are allowed, and a pair
  // with a blank member is not compared.
  if (!Blank(a.PublishedOn)) {
    if (!Blank(a.EffectiveOn) && a.EffectiveOn < a.PublishedOn) {
      return Fail("legal authority effective date precedes publication");
    }
    if (!Blank(a.InvalidOn) && a.InvalidOn < a.PublishedOn) {
      return Fail("legal authority invalidation date precedes publication");
    }
  }
  if (!Blank(a.EffectiveOn) && !Blank(a.InvalidOn) && a.InvalidOn < a.EffectiveOn) {
    return Fail("legal authority invalidation date precedes effective date");
  }
  if (a.ContentSHA256 != SHA256Text(a.Text)) return Fail("legal authority content hash mismatch");
  return ValidateProviderSafeURL(a.ProviderSafeSourceURL);
}

// Builds a summary with IDs, names and counts, without segment text or private locators. Materials
// and authorities keep the order of the bundles. Exclusions are reduced to one count per reason in
// a fixed order, their names are left out, and reasons that do not occur are omitted.
SourceManifest BuildSourceManifest(const FrozenMaterialBundle& material, const FrozenLegalBundle& legal) {
  SourceManifest m;
  for (const auto& s : material.Sources) {
    SourceSummary summary{.ID = s.SourceID, .Name = s.ProviderName};
    for (const auto& g : s.Segments) summary.SegmentIDs.push_back(g.SegmentID);
    summary.SegmentCount = static_cast<int64_t>(s.Segments.size());
    m.Materials.push_back(std::move(summary));
  }
  for (const auto& a : legal.Authorities) m.Legal.push_back({.ID = a.AuthorityID, .Name = a.Title, .Verified = a.Verified});
  for (std::string_view code : {"directory", "hidden", "unsupported_extension"}) {
    const auto count = std::count_if(material.Exclusions.begin(), material.Exclusions.end(),
                                     [&](const auto& e) { return e.ReasonCode == code; });
    if (count > 0) m.Exclusions.push_back({.ReasonCode = std::string(code), .Count = count});
  }
  return m;
}

}  // namespace vusk::redteam
