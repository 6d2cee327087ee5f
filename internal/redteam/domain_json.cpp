// Digests and the JSON forms of the records. Keys stand in record order and the omitted-when-
// empty fields are left out exactly where the stored form leaves them out: the bundle hashes
// are digests of these bytes.
#include <functional>

#include "internal/base/sha256.h"
#include "internal/redteam/domain.h"
#include "internal/redteam/patterns.h"

namespace vusk::redteam {

using detail::P;

// Pairs the fixed message with the fixed code. IsControlUnavailable looks for the code, so the
// wording can change without breaking callers that test for this error.
Error ErrControlUnavailable() {
  return Error::New(std::string(kControlUnavailableText), std::string(kControlUnavailableCode));
}
bool IsControlUnavailable(const Error& error) { return error.Has(kControlUnavailableCode); }

std::string SHA256Text(std::string_view text) { return Sha256Hex(text); }

// Adds no sorting or clean-up of its own: the order in which a converter below inserts its keys
// reaches json::Write unchanged. Moving a line in a converter can therefore change the result.
Result<std::string> CanonicalJSON(const json::Value& record) { return json::Write(record); }

// Hashes the exact written bytes. If the write fails, VUSK_TRY returns that error and no digest is
// made. Nothing is stripped first, so a sha256 key inside the record counts towards the digest
// with whatever value it holds at that moment.
Result<std::string> CanonicalSHA256(const json::Value& record) {
  auto bytes = VUSK_TRY(json::Write(record));
  return SHA256Text(bytes);
}

// These four predicates test only the form of the text against a shared pattern. None of them
// looks up whether an ID exists or whether a digest matches any content.
bool ValidateID(std::string_view id) { return detail::Search(P().safe_id, id); }
bool ValidControlID(std::string_view id) { return detail::Search(P().control_id, id); }
bool ValidDigest(std::string_view digest) { return detail::Search(P().sha256_hex, digest); }
bool CredentialLike(std::string_view text) { return detail::Search(P().credential_like, text); }

namespace {

// Starting from an explicit array makes an empty list come out as [] and not as null. The card's
// optional lists depend on that difference.
json::Value Strings(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}
// Keeps two states apart: an unset optional becomes null, a set but empty one becomes []. T is
// deduced from both arguments, so each must be an exact std::function object; a bare lambda would
// not compile here. That is why AttackCardToJSON names its converters with full types.
template <typename T>
json::Value OptionalList(const std::optional<std::vector<T>>& items, const std::function<json::Value(const T&)>& each) {
  if (!items) return nullptr;
  json::Value out = json::Value::array();
  for (const auto& item : *items) out.push_back(each(item));
  return out;
}
// Timestamps enter the JSON as strings. Reader::Time below is the counterpart that parses them
// again.
json::Value Time(SystemTime t) { return FormatRFC3339Nano(t); }

}  // namespace

// The object is built in steps because page, when present, has to stand between segmentSha256 and
// paragraph. With Page 2 the keys run segmentSha256, page, paragraph; with Page 0 they run
// segmentSha256, paragraph.
json::Value SegmentToJSON(const FrozenMaterialSegment& s) {
  json::Value v = {{"sourceId", s.SourceID}, {"segmentId", s.SegmentID}, {"documentSha256", s.DocumentSHA256},
                   {"segmentSha256", s.SegmentSHA256}};
  // Only page is dropped at zero. A paragraph, startChar or endChar of 0 is still written, since 0
  // is an ordinary value there.
  if (s.Page != 0) v["page"] = s.Page;
  v["paragraph"] = s.Paragraph;
  v["startChar"] = s.StartChar;
  v["endChar"] = s.EndChar;
  v["text"] = s.Text;
  v["redacted"] = s.Redacted;
  return v;
}

// A source with Included false goes through the same path and keeps its segments key, so the flag
// alone tells the two kinds apart.
json::Value SourceToJSON(const FrozenMaterialSource& s) {
  json::Value v = {{"sourceId", s.SourceID},         {"providerName", s.ProviderName},
                   {"privateLocator", s.PrivateLocator}, {"locatorVersion", s.LocatorVersion},
                   {"fileIdentity", s.FileIdentity}, {"sourceSha256", s.SourceSHA256},
                   {"outputSha256", s.OutputSHA256}, {"bytes", s.Bytes},
                   {"detectedCount", s.DetectedCount}, {"appliedCount", s.AppliedCount}};
  // Unlike detectedCount and appliedCount, which are written even at 0, this key appears only for
  // a nonzero count. Writing a 0 here would change the bytes, and so the digest, of each bundle
  // holding such a source.
  if (s.UnselectedCount != 0) v["unselectedCount"] = s.UnselectedCount;
  v["redacted"] = s.Redacted;
  v["included"] = s.Included;
  if (!s.ExclusionReason.empty()) v["exclusionReason"] = s.ExclusionReason;
  json::Value segments = json::Value::array();
  for (const auto& segment : s.Segments) segments.push_back(SegmentToJSON(segment));
  // Set after the optional exclusionReason so that it stays the last key. A source without
  // segments gets [].
  v["segments"] = std::move(segments);
  return v;
}

json::Value ExclusionToJSON(const FrozenExclusion& e) {
  return {{"providerName", e.ProviderName}, {"reasonCode", e.ReasonCode}};
}

// Sources and exclusions are written in vector order, so the same items in another order give
// other bytes and another digest. The sha256 value is copied from the record, not computed here;
// whoever fills it in must do so before the final form is written.
json::Value MaterialBundleToJSON(const FrozenMaterialBundle& b) {
  json::Value sources = json::Value::array(), exclusions = json::Value::array();
  for (const auto& s : b.Sources) sources.push_back(SourceToJSON(s));
  for (const auto& e : b.Exclusions) exclusions.push_back(ExclusionToJSON(e));
  return {{"schemaVersion", b.SchemaVersion}, {"bundleId", b.BundleID},
          {"caseId", b.CaseID},               {"workspaceIdentity", b.WorkspaceIdentity},
          {"createdAt", Time(b.CreatedAt)},   {"redactionEnabled", b.RedactionEnabled},
          {"sources", std::move(sources)},    {"exclusions", std::move(exclusions)},
          {"sha256", b.SHA256}};
}

namespace {
// One builder serves both forms of an authority, so a field added here appears in both. Anything
// that must stay out of the provider form needs a condition like the one on localLocator.
json::Value Authority(const FrozenLegalAuthority& a, bool with_local_locator) {
  json::Value v = {{"authorityId", a.AuthorityID}, {"title", a.Title}, {"issuer", a.Issuer}};
  // Inserted at this point, not at the end, because localLocator stands between issuer and locator
  // in the full form.
  if (with_local_locator) v["localLocator"] = a.LocalLocator;
  v["locator"] = a.Locator;
  v["text"] = a.Text;
  v["status"] = a.Status;
  v["jurisdiction"] = a.Jurisdiction;
  v["providerSafeSourceUrl"] = a.ProviderSafeSourceURL;
  // Each of the three dates is left out on its own when empty; an authority with only EffectiveOn
  // set gets effectiveOn and neither of the other two.
  if (!a.PublishedOn.empty()) v["publishedOn"] = a.PublishedOn;
  if (!a.EffectiveOn.empty()) v["effectiveOn"] = a.EffectiveOn;
  if (!a.InvalidOn.empty()) v["invalidOn"] = a.InvalidOn;
  v["retrievedAt"] = a.RetrievedAt;
  v["verified"] = a.Verified;
  v["contentSha256"] = a.ContentSHA256;
  return v;
}
}  // namespace

json::Value AuthorityToJSON(const FrozenLegalAuthority& a) { return Authority(a, true); }
// Same keys and order as the full form, minus localLocator. Its bytes differ from AuthorityToJSON
// for the same authority, so digests of the two forms cannot be compared with each other.
json::Value ProviderAuthorityToJSON(const FrozenLegalAuthority& a) { return Authority(a, false); }

// Uses the full form of each authority, so the local locators are part of the bundle's bytes and a
// change to one of them changes the digest.
json::Value LegalBundleToJSON(const FrozenLegalBundle& b) {
  json::Value authorities = json::Value::array();
  for (const auto& a : b.Authorities) authorities.push_back(AuthorityToJSON(a));
  return {{"schemaVersion", b.SchemaVersion}, {"bundleId", b.BundleID}, {"caseId", b.CaseID},
          {"createdAt", Time(b.CreatedAt)},   {"authorities", std::move(authorities)}, {"sha256", b.SHA256}};
}

json::Value ManifestToJSON(const SourceManifest& m) {
  // Shared by the materials and legal lists. A summary may carry IDs, a bare count, both or
  // neither: the two fields are tested separately, and the count is not derived from the IDs.
  auto summaries = [](const std::vector<SourceSummary>& list) {
    json::Value out = json::Value::array();
    for (const auto& s : list) {
      json::Value v = {{"id", s.ID}, {"name", s.Name}};
      if (!s.SegmentIDs.empty()) v["segmentIds"] = Strings(s.SegmentIDs);
      if (s.SegmentCount != 0) v["segmentCount"] = s.SegmentCount;
      // Only true is ever written. A missing verified key therefore means false, and readers of
      // the manifest should not expect an explicit false.
      if (s.Verified) v["verified"] = true;
      out.push_back(std::move(v));
    }
    return out;
  };
  json::Value exclusions = json::Value::array();
  for (const auto& e : m.Exclusions) exclusions.push_back({{"reasonCode", e.ReasonCode}, {"count", e.Count}});
  return {{"materials", summaries(m.Materials)}, {"legal", summaries(m.Legal)}, {"exclusions", std::move(exclusions)}};
}

// Unlike the bundle and run forms, this one omits nothing: empty strings are written as "" and
// unset lists as null. AttackCardFromJSON reads null back as unset, so the difference between
// unset and empty survives a round trip.
json::Value AttackCardToJSON(const AttackCard& c) {
  // The stated return type and the wrapped nullptr give both branches of the conditional one type,
  // json::Value.
  auto strings = [](const std::optional<std::vector<std::string>>& items) -> json::Value {
    return items ? Strings(*items) : json::Value(nullptr);
  };
  std::function<json::Value(const FactProposition&)> fact = [](const FactProposition& f) {
    // materialSegmentIds is a plain vector, not an optional one, so inside a proposition it is
    // written as an array even when it has no entries.
    return json::Value{{"text", f.Text}, {"materialSegmentIds", Strings(f.MaterialSegmentIDs)}};
  };
  std::function<json::Value(const MaterialCitation&)> material = [](const MaterialCitation& m) {
    return json::Value{{"segmentId", m.SegmentID}, {"excerptSha256", m.ExcerptSHA256}};
  };
  std::function<json::Value(const LegalCitation&)> legal = [](const LegalCitation& l) {
    return json::Value{{"authorityId", l.AuthorityID}, {"locator", l.Locator}};
  };
  return {{"schemaVersion", c.SchemaVersion},
          {"runId", c.RunID},
          {"cardId", c.CardID},
          {"cardRevision", c.CardRevision},
          {"issueId", c.IssueID},
          {"currentPartyRole", c.CurrentPartyRole},
          {"opponentRole", c.OpponentRole},
          {"claimType", c.ClaimType},
          {"opponentArgument", c.OpponentArgument},
          {"requestedLegalEffect", c.RequestedLegalEffect},
          {"factPropositions", OptionalList(c.FactPropositions, fact)},
          {"materialCitations", OptionalList(c.MaterialCitations, material)},
          {"legalCitations", OptionalList(c.LegalCitations, legal)},
          {"assumptions", strings(c.Assumptions)},
          {"counterEvidence", strings(c.CounterEvidence)},
          {"impact", c.Impact},
          {"plausibility", c.Plausibility},
          {"uncertaintyReason", c.UncertaintyReason},
          {"missingEvidence", strings(c.MissingEvidence)},
          {"lawyerChecks", strings(c.LawyerChecks)},
          {"preparationActions", strings(c.PreparationActions)},
          {"safetyFlags", strings(c.SafetyFlags)},
          {"materialBundleSha256", c.MaterialBundleSHA256},
          {"legalBundleSha256", c.LegalBundleSHA256},
          {"modelVersion", c.ModelVersion},
          {"providerVersion", c.ProviderVersion},
          {"promptVersion", c.PromptVersion},
          {"machineStatus", c.MachineStatus},
          {"lawyerStatus", c.LawyerStatus},
          {"lifecycleStatus", c.LifecycleStatus}};
}

// ---- Strict reading of a card ----
namespace {

// The message names the key but not the offending value, so card text does not end up in the
// error.
Error Bad(std::string_view key) { return Error::New("attack card: invalid field " + std::string(key)); }

// Typed access to one JSON object for the card reader. The methods share one contract: a missing
// or null key succeeds and leaves the output as it was, a value of the wrong type fails, and the
// output is assigned only after the whole value has been accepted.
class Fields {
 public:
  explicit Fields(const json::Value& object) : object_(object) {}
  // Returns null only for a missing key. A key holding JSON null yields a valid pointer, so each
  // caller must also test is_null(). Reader::Get below folds the two cases into one; the helpers
  // are not interchangeable.
  const json::Value* Get(std::string_view key) const {
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }
  Status Text(std::string_view key, std::string& out) const {
    const json::Value* v = Get(key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) return Bad(key);
    out = v->get<std::string>();
    return Ok();
  }
  // Accepts a non-negative integer in either of the library's internal forms. Parsed text such as
  // 7 is held as unsigned, while a 7 put in from a signed C++ integer is held as signed and takes
  // the inner branch. -1 and 7.0 both fail.
  Status Unsigned(std::string_view key, uint64_t& out) const {
    const json::Value* v = Get(key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_number_unsigned()) {
      if (v->is_number_integer() && v->get<int64_t>() >= 0) {
        out = v->get<uint64_t>();
        return Ok();
      }
      return Bad(key);
    }
    out = v->get<uint64_t>();
    return Ok();
  }
  // Static because the fact proposition reader applies it to a value it has already fetched. One
  // item that is not a string rejects the whole list. The key serves only the error message, and
  // null must be dealt with before the call.
  static Result<std::vector<std::string>> StringList(const json::Value& v, std::string_view key) {
    if (!v.is_array()) return Bad(key);
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) return Bad(key);
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  Status Strings(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    const json::Value* v = Get(key);
    if (v == nullptr || v->is_null()) return Ok();
    // Reached for [] as well, which sets the optional to an empty vector. Only a missing or null
    // key leaves it unset.
    out = VUSK_TRY(StringList(*v, key));
    return Ok();
  }
  template <typename T>
  Status Objects(std::string_view key, std::optional<std::vector<T>>& out,
                 const std::function<Result<T>(const json::Value&)>& each) const {
    const json::Value* v = Get(key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_array()) return Bad(key);
    // Items are collected in a local vector and moved out at the end, so a failure at the third
    // item does not leave two items behind in the output. The item's own error is returned
    // unchanged.
    std::vector<T> items;
    for (const auto& item : *v) items.push_back(VUSK_TRY(each(item)));
    out = std::move(items);
    return Ok();
  }

 private:
  // A reference, not a copy: the JSON value must outlive this object, and pointers from Get point
  // into that same value.
  const json::Value& object_;
};

Status Known(const json::Value& v, std::initializer_list<std::string_view> keys, std::string_view what) {
  return json::CheckKnownKeys(v, keys, what);
}

}  // namespace

// Checks the key names first, then reads field by field and stops at the first error. It tests
// types, not completeness: a card with keys missing is accepted and those fields keep their
// defaults. The key list, the reads below and AttackCardToJSON must change together.
Result<AttackCard> AttackCardFromJSON(const json::Value& value) {
  VUSK_TRY(Known(value,
                 {"schemaVersion", "runId", "cardId", "cardRevision", "issueId", "currentPartyRole", "opponentRole",
                  "claimType", "opponentArgument", "requestedLegalEffect", "factPropositions", "materialCitations",
                  "legalCitations", "assumptions", "counterEvidence", "impact", "plausibility", "uncertaintyReason",
                  "missingEvidence", "lawyerChecks", "preparationActions", "safetyFlags", "materialBundleSha256",
                  "legalBundleSha256", "modelVersion", "providerVersion", "promptVersion", "machineStatus",
                  "lawyerStatus", "lifecycleStatus"},
                 "attack card"));
  AttackCard c;
  Fields f(value);
  VUSK_TRY(f.Text("schemaVersion", c.SchemaVersion));
  VUSK_TRY(f.Text("runId", c.RunID));
  VUSK_TRY(f.Text("cardId", c.CardID));
  VUSK_TRY(f.Unsigned("cardRevision", c.CardRevision));
  VUSK_TRY(f.Text("issueId", c.IssueID));
  VUSK_TRY(f.Text("currentPartyRole", c.CurrentPartyRole));
  VUSK_TRY(f.Text("opponentRole", c.OpponentRole));
  VUSK_TRY(f.Text("claimType", c.ClaimType));
  VUSK_TRY(f.Text("opponentArgument", c.OpponentArgument));
  VUSK_TRY(f.Text("requestedLegalEffect", c.RequestedLegalEffect));
  // Declared as a std::function, like the two after it, so that Objects can deduce its element
  // type. Each nested object gets its own key check, because the check on the card covers only the
  // card's own keys.
  std::function<Result<FactProposition>(const json::Value&)> fact = [](const json::Value& v) -> Result<FactProposition> {
    VUSK_TRY(Known(v, {"text", "materialSegmentIds"}, "fact proposition"));
    FactProposition p;
    Fields g(v);
    VUSK_TRY(g.Text("text", p.Text));
    // Both tests are needed: Get returns a non-null pointer for JSON null, and StringList would
    // refuse null as not being an array.
    if (const json::Value* ids = g.Get("materialSegmentIds"); ids != nullptr && !ids->is_null()) {
      p.MaterialSegmentIDs = VUSK_TRY(Fields::StringList(*ids, "materialSegmentIds"));
    }
    return p;
  };
  std::function<Result<MaterialCitation>(const json::Value&)> material =
      [](const json::Value& v) -> Result<MaterialCitation> {
    VUSK_TRY(Known(v, {"segmentId", "excerptSha256"}, "material citation"));
    MaterialCitation m;
    Fields g(v);
    VUSK_TRY(g.Text("segmentId", m.SegmentID));
    VUSK_TRY(g.Text("excerptSha256", m.ExcerptSHA256));
    return m;
  };
  std::function<Result<LegalCitation>(const json::Value&)> legal = [](const json::Value& v) -> Result<LegalCitation> {
    VUSK_TRY(Known(v, {"authorityId", "locator"}, "legal citation"));
    LegalCitation l;
    Fields g(v);
    VUSK_TRY(g.Text("authorityId", l.AuthorityID));
    VUSK_TRY(g.Text("locator", l.Locator));
    return l;
  };
  VUSK_TRY(f.Objects("factPropositions", c.FactPropositions, fact));
  VUSK_TRY(f.Objects("materialCitations", c.MaterialCitations, material));
  VUSK_TRY(f.Objects("legalCitations", c.LegalCitations, legal));
  VUSK_TRY(f.Strings("assumptions", c.Assumptions));
  VUSK_TRY(f.Strings("counterEvidence", c.CounterEvidence));
  VUSK_TRY(f.Text("impact", c.Impact));
  VUSK_TRY(f.Text("plausibility", c.Plausibility));
  VUSK_TRY(f.Text("uncertaintyReason", c.UncertaintyReason));
  VUSK_TRY(f.Strings("missingEvidence", c.MissingEvidence));
  VUSK_TRY(f.Strings("lawyerChecks", c.LawyerChecks));
  VUSK_TRY(f.Strings("preparationActions", c.PreparationActions));
  VUSK_TRY(f.Strings("safetyFlags", c.SafetyFlags));
  VUSK_TRY(f.Text("materialBundleSha256", c.MaterialBundleSHA256));
  VUSK_TRY(f.Text("legalBundleSha256", c.LegalBundleSHA256));
  VUSK_TRY(f.Text("modelVersion", c.ModelVersion));
  VUSK_TRY(f.Text("providerVersion", c.ProviderVersion));
  VUSK_TRY(f.Text("promptVersion", c.PromptVersion));
  VUSK_TRY(f.Text("machineStatus", c.MachineStatus));
  VUSK_TRY(f.Text("lawyerStatus", c.LawyerStatus));
  VUSK_TRY(f.Text("lifecycleStatus", c.LifecycleStatus));
  return c;
}

// ---- Strict reading of stored bundles ----
namespace {

// The counterpart of Fields for stored bundles and runs. It carries a label for its errors, treats
// null as missing and reads signed integers. It keeps only a reference and a string_view, so both
// the JSON value and the label text must outlive it; string literals serve as labels here.
class Reader {
 public:
  Reader(const json::Value& v, std::string_view what) : v_(v), what_(what) {}
  Status Known(std::initializer_list<std::string_view> keys) const { return json::CheckKnownKeys(v_, keys, what_); }
  const json::Value* Get(std::string_view key) const {
    auto it = v_.find(std::string(key));
    // The || binds tighter than the conditional, and its short circuit keeps end() from being
    // dereferenced.
    return it == v_.end() || it->is_null() ? nullptr : &*it;
  }
  // With the label "legal bundle" and the key "caseId" the message reads "legal bundle: invalid
  // field caseId".
  Error Bad(std::string_view key) const { return Error::New(std::string(what_) + ": invalid field " + std::string(key)); }
  Status Text(std::string_view key, std::string& out) const {
    const json::Value* v = Get(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Bad(key);
    out = v->get<std::string>();
    return Ok();
  }
  Status Int(std::string_view key, int64_t& out) const {
    const json::Value* v = Get(key);
    if (v == nullptr) return Ok();
    // The integer test also holds for unsigned values, so the second test stops those that do not
    // fit: 9223372036854775807 is accepted, 9223372036854775808 is refused instead of turning
    // negative. Negative values pass, so a caller that needs a lower bound must check it.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) return Bad(key);
    out = v->get<int64_t>();
    return Ok();
  }
  Status Flag(std::string_view key, bool& out) const {
    const json::Value* v = Get(key);
    if (v == nullptr) return Ok();
    // Only JSON true and false count; 0, 1 and "true" are errors.
    if (!v->is_boolean()) return Bad(key);
    out = v->get<bool>();
    return Ok();
  }
  // A missing key, null and an empty string all leave the output untouched, so callers should give
  // it a known value first. Text that does not parse is reported under the field's name, and the
  // parser's own error is dropped.
  Status Time(std::string_view key, SystemTime& out) const {
    std::string text;
    VUSK_TRY(Text(key, text));
    if (text.empty()) return Ok();
    auto t = ParseRFC3339(text);
    if (!t.ok()) return Bad(key);
    out = *t;
    return Ok();
  }
  // Takes a plain function pointer, so T follows from functions such as SegmentFromJSON. Items are
  // appended straight to the output: it should start empty, and after an error it may hold the
  // items read so far. The callers here return the error at once and discard the half-filled
  // record.
  template <typename T>
  Status List(std::string_view key, std::vector<T>& out, Result<T> (*each)(const json::Value&)) const {
    const json::Value* v = Get(key);
    if (v == nullptr) return Ok();
    if (!v->is_array()) return Bad(key);
    for (const auto& item : *v) out.push_back(VUSK_TRY(each(item)));
    return Ok();
  }

 private:
  const json::Value& v_;
  std::string_view what_;
};

// Reads one element of a source's segments. The digests are taken over as stored and not
// recomputed from the text.
Result<FrozenMaterialSegment> SegmentFromJSON(const json::Value& v) {
  Reader r(v, "material segment");
  VUSK_TRY(r.Known({"sourceId", "segmentId", "documentSha256", "segmentSha256", "page", "paragraph", "startChar",
                    "endChar", "text", "redacted"}));
  FrozenMaterialSegment s;
  VUSK_TRY(r.Text("sourceId", s.SourceID));
  VUSK_TRY(r.Text("segmentId", s.SegmentID));
  VUSK_TRY(r.Text("documentSha256", s.DocumentSHA256));
  VUSK_TRY(r.Text("segmentSha256", s.SegmentSHA256));
  // Absent whenever the writer left out a zero page, in which case the field keeps its default.
  VUSK_TRY(r.Int("page", s.Page));
  VUSK_TRY(r.Int("paragraph", s.Paragraph));
  VUSK_TRY(r.Int("startChar", s.StartChar));
  VUSK_TRY(r.Int("endChar", s.EndChar));
  VUSK_TRY(r.Text("text", s.Text));
  VUSK_TRY(r.Flag("redacted", s.Redacted));
  return s;
}

// Nested segments are read through List, and a fault in one comes back with the label "material
// segment", without the source's ID or the segment's position.
Result<FrozenMaterialSource> SourceFromJSON(const json::Value& v) {
  Reader r(v, "material source");
  VUSK_TRY(r.Known({"sourceId", "providerName", "privateLocator", "locatorVersion", "fileIdentity", "sourceSha256",
                    "outputSha256", "bytes", "detectedCount", "appliedCount", "unselectedCount", "redacted", "included",
                    "exclusionReason", "segments"}));
  FrozenMaterialSource s;
  VUSK_TRY(r.Text("sourceId", s.SourceID));
  VUSK_TRY(r.Text("providerName", s.ProviderName));
  VUSK_TRY(r.Text("privateLocator", s.PrivateLocator));
  VUSK_TRY(r.Text("locatorVersion", s.LocatorVersion));
  VUSK_TRY(r.Text("fileIdentity", s.FileIdentity));
  VUSK_TRY(r.Text("sourceSha256", s.SourceSHA256));
  VUSK_TRY(r.Text("outputSha256", s.OutputSHA256));
  VUSK_TRY(r.Int("bytes", s.Bytes));
  VUSK_TRY(r.Int("detectedCount", s.DetectedCount));
  VUSK_TRY(r.Int("appliedCount", s.AppliedCount));
  VUSK_TRY(r.Int("unselectedCount", s.UnselectedCount));
  VUSK_TRY(r.Flag("redacted", s.Redacted));
  VUSK_TRY(r.Flag("included", s.Included));
  VUSK_TRY(r.Text("exclusionReason", s.ExclusionReason));
  VUSK_TRY(r.List("segments", s.Segments, &SegmentFromJSON));
  return s;
}

Result<FrozenExclusion> ExclusionFromJSON(const json::Value& v) {
  Reader r(v, "material exclusion");
  VUSK_TRY(r.Known({"providerName", "reasonCode"}));
  FrozenExclusion e;
  VUSK_TRY(r.Text("providerName", e.ProviderName));
  VUSK_TRY(r.Text("reasonCode", e.ReasonCode));
  return e;
}

// localLocator is allowed but not required, so the shorter provider form can be read too;
// LocalLocator then keeps its default.
Result<FrozenLegalAuthority> AuthorityFromJSON(const json::Value& v) {
  Reader r(v, "legal authority");
  VUSK_TRY(r.Known({"authorityId", "title", "issuer", "localLocator", "locator", "text", "status", "jurisdiction",
                    "providerSafeSourceUrl", "publishedOn", "effectiveOn", "invalidOn", "retrievedAt", "verified",
                    "contentSha256"}));
  FrozenLegalAuthority a;
  VUSK_TRY(r.Text("authorityId", a.AuthorityID));
  VUSK_TRY(r.Text("title", a.Title));
  VUSK_TRY(r.Text("issuer", a.Issuer));
  VUSK_TRY(r.Text("localLocator", a.LocalLocator));
  VUSK_TRY(r.Text("locator", a.Locator));
  VUSK_TRY(r.Text("text", a.Text));
  VUSK_TRY(r.Text("status", a.Status));
  VUSK_TRY(r.Text("jurisdiction", a.Jurisdiction));
  VUSK_TRY(r.Text("providerSafeSourceUrl", a.ProviderSafeSourceURL));
  // The three dates and retrievedAt are read as plain text, not parsed. They go back out exactly
  // as they were stored, which keeps the bundle's bytes stable.
  VUSK_TRY(r.Text("publishedOn", a.PublishedOn));
  VUSK_TRY(r.Text("effectiveOn", a.EffectiveOn));
  VUSK_TRY(r.Text("invalidOn", a.InvalidOn));
  VUSK_TRY(r.Text("retrievedAt", a.RetrievedAt));
  VUSK_TRY(r.Flag("verified", a.Verified));
  VUSK_TRY(r.Text("contentSha256", a.ContentSHA256));
  return a;
}

}  // namespace

// Optional keys are added between the fixed ones, so the object grows in stages and each stage
// must stay where it is. Empty strings are left out for the two digests below and for the reason
// and refusal fields; the other texts are written even when empty.
json::Value RunToJSON(const Run& r) {
  const RunBinding& b = r.Binding;
  json::Value issues = json::Value::array();
  for (const auto& id : r.IssueIDs) issues.push_back(id);
  json::Value v = {{"schemaVersion", r.SchemaVersion},
                   {"runId", r.RunID},
                   {"binding",
                    {{"accountKeyHash", b.AccountKeyHash}, {"authGeneration", b.AuthGeneration}, {"caseId", b.CaseID},
                     {"workspaceIdentity", b.WorkspaceIdentity}, {"activeTabId", b.ActiveTabID},
                     {"activeGeneration", b.ActiveGeneration}}},
                   {"materialBundleSha256", r.MaterialBundleSHA256},
                   {"legalBundleSha256", r.LegalBundleSHA256},
                   {"currentPartyRole", r.CurrentPartyRole},
                   {"opponentRole", r.OpponentRole},
                   {"issueIds", std::move(issues)},
                   {"providerName", r.ProviderName},
                   {"modelName", r.ModelName},
                   {"promptVersion", r.PromptVersion},
                   {"disclosureSha256", r.DisclosureSHA256}};
  if (!r.ControlManifestSHA256.empty()) v["controlManifestSha256"] = r.ControlManifestSHA256;
  if (!r.RuntimeProfileSHA256.empty()) v["runtimeProfileSha256"] = r.RuntimeProfileSHA256;
  v["disclosureExpiresAt"] = Time(r.DisclosureExpiresAt);
  v["status"] = r.Status;
  if (!r.ReasonCode.empty()) v["reasonCode"] = r.ReasonCode;
  if (!r.ReasonDetail.empty()) v["reasonDetail"] = r.ReasonDetail;
  if (!r.RefusedTool.empty()) v["refusedTool"] = r.RefusedTool;
  const RunBudget& g = r.Budget;
  // Budget, usage and machineValidation are written in full, zeros included, so a limit or counter
  // of 0 is visible in the stored run.
  v["budget"] = {{"maxRounds", g.MaxRounds}, {"maxMaterialReads", g.MaxMaterialReads},
                 {"maxLegalReads", g.MaxLegalReads}, {"maxClarifications", g.MaxClarifications},
                 {"maxCards", g.MaxCards}, {"maxOutputBytes", g.MaxOutputBytes}};
  const RunUsage& u = r.Usage;
  v["usage"] = {{"rounds", u.Rounds}, {"sourceLists", u.SourceLists}, {"materialReads", u.MaterialReads},
                {"legalReads", u.LegalReads}, {"clarifications", u.Clarifications}, {"submissions", u.Submissions},
                {"outputBytes", u.OutputBytes}};
  const MachineValidationSummary& m = r.MachineValidation;
  v["machineValidation"] = {{"generated", m.Generated}, {"passed", m.Passed}, {"schemaRejected", m.SchemaRejected},
                            {"sourceRejected", m.SourceRejected}};
  v["createdAt"] = Time(r.CreatedAt);
  v["updatedAt"] = Time(r.UpdatedAt);
  // Tests whether a completion time is set, not its value; an unfinished run has no completedAt
  // key at all.
  if (r.CompletedAt) v["completedAt"] = Time(*r.CompletedAt);
  return v;
}

// Mirrors RunToJSON. Missing keys are accepted and leave the defaults in place, and this is also
// how the keys the writer omits are read back. Unknown keys are checked at each level separately:
// the run, its binding and the three counter groups.
Result<Run> RunFromJSON(const json::Value& v) {
  Reader r(v, "red-team run");
  VUSK_TRY(r.Known({"schemaVersion", "runId", "binding", "materialBundleSha256", "legalBundleSha256", "currentPartyRole",
                    "opponentRole", "issueIds", "providerName", "modelName", "promptVersion", "disclosureSha256",
                    "controlManifestSha256", "runtimeProfileSha256", "disclosureExpiresAt", "status", "reasonCode",
                    "reasonDetail", "refusedTool", "budget", "usage", "machineValidation", "createdAt", "updatedAt", "completedAt"}));
  Run run;
  VUSK_TRY(r.Text("schemaVersion", run.SchemaVersion));
  VUSK_TRY(r.Text("runId", run.RunID));
  if (const json::Value* b = r.Get("binding")) {
    Reader br(*b, "red-team run binding");
    VUSK_TRY(br.Known({"accountKeyHash", "authGeneration", "caseId", "workspaceIdentity", "activeTabId",
                       "activeGeneration"}));
    // The generations are unsigned in the record, but Int reads signed values, so they pass
    // through locals. The largest generation that can be read back is therefore INT64_MAX.
    int64_t auth = 0, active = 0;
    VUSK_TRY(br.Text("accountKeyHash", run.Binding.AccountKeyHash));
    VUSK_TRY(br.Int("authGeneration", auth));
    VUSK_TRY(br.Text("caseId", run.Binding.CaseID));
    VUSK_TRY(br.Text("workspaceIdentity", run.Binding.WorkspaceIdentity));
    VUSK_TRY(br.Text("activeTabId", run.Binding.ActiveTabID));
    VUSK_TRY(br.Int("activeGeneration", active));
    // Must come before the casts: -1 would turn into 18446744073709551615. Both keys share the
    // name "generation" in the error, so the message does not tell which one was negative.
    if (auth < 0 || active < 0) return br.Bad("generation");
    run.Binding.AuthGeneration = static_cast<uint64_t>(auth);
    run.Binding.ActiveGeneration = static_cast<uint64_t>(active);
  }
  VUSK_TRY(r.Text("materialBundleSha256", run.MaterialBundleSHA256));
  VUSK_TRY(r.Text("legalBundleSha256", run.LegalBundleSHA256));
  VUSK_TRY(r.Text("currentPartyRole", run.CurrentPartyRole));
  VUSK_TRY(r.Text("opponentRole", run.OpponentRole));
  // Handled inline because this reader has no string list method. A missing or null key leaves the
  // list as it is, and one item that is not a string rejects the run.
  if (const json::Value* ids = r.Get("issueIds")) {
    if (!ids->is_array()) return r.Bad("issueIds");
    for (const auto& id : *ids) {
      if (!id.is_string()) return r.Bad("issueIds");
      run.IssueIDs.push_back(id.get<std::string>());
    }
  }
  VUSK_TRY(r.Text("providerName", run.ProviderName));
  VUSK_TRY(r.Text("modelName", run.ModelName));
  VUSK_TRY(r.Text("promptVersion", run.PromptVersion));
  VUSK_TRY(r.Text("disclosureSha256", run.DisclosureSHA256));
  VUSK_TRY(r.Text("controlManifestSha256", run.ControlManifestSHA256));
  VUSK_TRY(r.Text("runtimeProfileSha256", run.RuntimeProfileSHA256));
  VUSK_TRY(r.Time("disclosureExpiresAt", run.DisclosureExpiresAt));
  VUSK_TRY(r.Text("status", run.Status));
  VUSK_TRY(r.Text("reasonCode", run.ReasonCode));
  VUSK_TRY(r.Text("reasonDetail", run.ReasonDetail));
  VUSK_TRY(r.Text("refusedTool", run.RefusedTool));
  // Reads a flat object of integers from a table of names and targets. The table also serves as
  // the list of allowed keys, so name and target are kept in one place. The pointers refer into
  // run and are used only during the call.
  auto counters = [&](std::string_view key, std::initializer_list<std::pair<std::string_view, int64_t*>> fields) -> Status {
    const json::Value* o = r.Get(key);
    if (o == nullptr) return Ok();
    Reader cr(*o, key);
    // Refuses a value such as 5 or [] before the loop below asks for key names, which only objects
    // have. This error carries the run's label; those further down carry the group's.
    if (!o->is_object()) return r.Bad(key);
    // All keys are checked before any counter is stored. For usage given as {"rounds": 2, "foo":
    // 1} the call fails with "usage: invalid field foo" and Rounds is not touched.
    for (auto it = o->begin(); it != o->end(); ++it) {
      bool known = false;
      for (const auto& f : fields) known = known || f.first == it.key();
      if (!known) return cr.Bad(it.key());
    }
    for (const auto& f : fields) VUSK_TRY(cr.Int(f.first, *f.second));
    return Ok();
  };
  // This has to be a reference, as do u and m below: the addresses passed on must be those of the
  // fields inside run, not of a copy.
  RunBudget& g = run.Budget;
  VUSK_TRY(counters("budget", {{"maxRounds", &g.MaxRounds}, {"maxMaterialReads", &g.MaxMaterialReads},
                               {"maxLegalReads", &g.MaxLegalReads}, {"maxClarifications", &g.MaxClarifications},
                               {"maxCards", &g.MaxCards}, {"maxOutputBytes", &g.MaxOutputBytes}}));
  RunUsage& u = run.Usage;
  VUSK_TRY(counters("usage", {{"rounds", &u.Rounds}, {"sourceLists", &u.SourceLists}, {"materialReads", &u.MaterialReads},
                              {"legalReads", &u.LegalReads}, {"clarifications", &u.Clarifications},
                              {"submissions", &u.Submissions}, {"outputBytes", &u.OutputBytes}}));
  MachineValidationSummary& m = run.MachineValidation;
  VUSK_TRY(counters("machineValidation", {{"generated", &m.Generated}, {"passed", &m.Passed},
                                          {"schemaRejected", &m.SchemaRejected}, {"sourceRejected", &m.SourceRejected}}));
  VUSK_TRY(r.Time("createdAt", run.CreatedAt));
  VUSK_TRY(r.Time("updatedAt", run.UpdatedAt));
  // The presence test keeps CompletedAt unset for a run without the key. If the key is there but
  // holds an empty string, Time leaves t alone and CompletedAt is set to kZeroTime, which is why t
  // is initialised.
  if (r.Get("completedAt") != nullptr) {
    SystemTime t = kZeroTime;
    VUSK_TRY(r.Time("completedAt", t));
    run.CompletedAt = t;
  }
  return run;
}

// Descends from bundle to sources to segments; the first error at any depth ends the whole read.
// The sha256 value is copied as stored, and no digest is computed or compared here.
Result<FrozenMaterialBundle> MaterialBundleFromJSON(const json::Value& v) {
  Reader r(v, "material bundle");
  VUSK_TRY(r.Known({"schemaVersion", "bundleId", "caseId", "workspaceIdentity", "createdAt", "redactionEnabled",
                    "sources", "exclusions", "sha256"}));
  FrozenMaterialBundle b;
  VUSK_TRY(r.Text("schemaVersion", b.SchemaVersion));
  VUSK_TRY(r.Text("bundleId", b.BundleID));
  VUSK_TRY(r.Text("caseId", b.CaseID));
  VUSK_TRY(r.Text("workspaceIdentity", b.WorkspaceIdentity));
  VUSK_TRY(r.Time("createdAt", b.CreatedAt));
  VUSK_TRY(r.Flag("redactionEnabled", b.RedactionEnabled));
  VUSK_TRY(r.List("sources", b.Sources, &SourceFromJSON));
  VUSK_TRY(r.List("exclusions", b.Exclusions, &ExclusionFromJSON));
  VUSK_TRY(r.Text("sha256", b.SHA256));
  return b;
}

// AuthorityFromJSON sits in the unnamed namespace and cannot be called from other files; this
// wrapper gives it external linkage.
Result<FrozenLegalAuthority> LegalAuthorityFromJSON(const json::Value& v) { return AuthorityFromJSON(v); }

// createdAt is parsed into a time and formatted anew on writing, unlike the dates inside the
// authorities, which stay text. A missing authorities key and an empty list give the same result.
Result<FrozenLegalBundle> LegalBundleFromJSON(const json::Value& v) {
  Reader r(v, "legal bundle");
  VUSK_TRY(r.Known({"schemaVersion", "bundleId", "caseId", "createdAt", "authorities", "sha256"}));
  FrozenLegalBundle b;
  VUSK_TRY(r.Text("schemaVersion", b.SchemaVersion));
  VUSK_TRY(r.Text("bundleId", b.BundleID));
  VUSK_TRY(r.Text("caseId", b.CaseID));
  VUSK_TRY(r.Time("createdAt", b.CreatedAt));
  VUSK_TRY(r.List("authorities", b.Authorities, &AuthorityFromJSON));
  VUSK_TRY(r.Text("sha256", b.SHA256));
  return b;
}

}  // namespace vusk::redteam
