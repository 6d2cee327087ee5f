/*
 * Offers the memory store to a model as three tools: "memory" searches, lists and reads,
 * "remember" saves and "forget" archives. A call arrives as raw JSON, goes through DecodeArgs, is
 * checked by the tool's Execute and ends in a call on the Store, whose outcome is turned into text
 * or an error. The two changing tools also queue a note through the call's context once the store
 * has succeeded, because the index already loaded into the session does not show the change. Each
 * tool holds its own Store by value, so what they share is the folders on disk.
 */
#include "internal/memory/tools.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/memory/queue.h"
#include "internal/retrieval/retrieval.h"

namespace vusk::memory {
namespace {

// The arguments of one call: declared keys matched without regard to letter case (the last of
// several spellings wins), undeclared keys ignored, null or missing read as empty.
struct Args {
  // Keyed by the lower-case argument name. A key that was never sent has no entry, which Get turns
  // into an empty string.
  std::map<std::string, std::string> strings;
  // 0 stands for "not given"; RecallTool::Execute replaces it with the default.
  int64_t limit = 0;
};

// `string_keys` must be in lower case, since incoming keys are lowered before they are compared.
// Required arguments are not checked here: an empty call decodes to an empty Args, and each tool
// then names what it misses.
Result<Args> DecodeArgs(std::string_view raw, const std::vector<std::string>& string_keys, bool has_limit) {
  Args out;
  json::Value obj;
  // Blank text leaves `obj` null, so it is treated like a literal null on the next line.
  if (!TrimSpace(raw).empty()) obj = VUSK_TRY(json::Parse(raw));
  if (obj.is_null()) return out;
  if (!obj.is_object()) return Error::New("arguments must be a JSON object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string key = ToLowerASCII(it.key());
    const json::Value& v = it.value();
    // For tools that declare no limit, the key falls through to the lookup below and is ignored
    // like any unknown one.
    if (has_limit && key == "limit") {
      if (v.is_null()) {
        out.limit = 0;
      } else if (v.is_number_integer()) {
        out.limit = v.get<int64_t>();
      } else {
        // A fraction such as 8.5 and a quoted "8" both end here; nothing is rounded or converted.
        return Error::New("field \"limit\" must be an integer");
      }
      continue;
    }
    // Unknown keys are skipped before their value is looked at, so a wrong type in one of them
    // does no harm.
    if (std::find(string_keys.begin(), string_keys.end(), key) == string_keys.end()) continue;
    if (v.is_null()) {
      // Resets the entry, so a null also overrides text given earlier under another spelling of
      // the key.
      out.strings[key].clear();
    } else if (v.is_string()) {
      out.strings[key] = v.get<std::string>();
    } else {
      return Error::New(fmt::format("field \"{}\" must be a string", key));
    }
  }
  return out;
}

std::string Get(const Args& a, const std::string& key) {
  auto it = a.strings.find(key);
  return it == a.strings.end() ? std::string() : it->second;
}

std::string TrimmedCopy(std::string_view s) { return std::string(TrimSpace(s)); }

json::Value Prop(std::string_view type, std::string_view description, std::vector<std::string> enums = {}) {
  json::Value p = json::Value::object();
  p["type"] = type;
  // Left out when there are no choices, as an empty "enum" would allow no value at all.
  if (!enums.empty()) p["enum"] = enums;
  p["description"] = description;
  return p;
}

std::string SchemaText(json::Value props, std::vector<std::string> required) {
  json::Value schema = {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
  // A literal schema of strings: the writer never refuses it.
  return json::Write(schema).value();
}

// Shared by the schemas and the type check of RecallTool::Execute. The error text there spells out
// the same four names, so a new type has to be added in both places.
const std::vector<std::string> kTypes = {"user", "feedback", "project", "reference"};

// Without a queue in the context the note is dropped and the call still succeeds, since the change
// is already on disk.
void Queue(const tool::CallContext& ctx, const std::string& note) {
  if (auto q = QueueFromContext(ctx)) q->QueueMemory(note);
}

// --- memory -------------------------------------------------------------------------------

struct MemoryHit {
  // The type is written with its namespace because the member has the same name.
  memory::Memory Memory;
  std::string Path;
  double Score = 0;
  std::string Snippet;
};

// `type` must be empty or already in normal form. Stored types are normalised before the
// comparison, so a memory without a type is found under "project".
std::vector<memory::Memory> Filter(std::vector<memory::Memory> all, const std::string& type) {
  if (type.empty()) return all;
  std::vector<memory::Memory> out;
  for (auto& m : all) {
    if (NormalizeType(m.Type) == type) out.push_back(std::move(m));
  }
  return out;
}

std::string FormatList(const Store& store, const std::vector<memory::Memory>& list) {
  // Nothing found is an ordinary answer, not an error.
  if (list.empty()) return "No saved memories found.";
  std::string out = fmt::format("Saved memories in {}:", store.Dir);
  for (const memory::Memory& m : list) {
    // Uses the link form of the index, so the name in "(name.md)" can be passed on to
    // operation=read. OneLine keeps a description with line breaks from spilling over several
    // entries.
    out += fmt::format("\n- [{}]({}.md) type={} - {}", DisplayTitle(m.Title, m.Name), m.Name, NormalizeType(m.Type),
                       OneLine(m.Description));
  }
  return TrimmedCopy(out);
}

Result<std::string> ReadByName(const Store& store, const std::string& name) {
  // The caller may send a title-like spelling: "Prefers Tabs!" finds "prefers-tabs".
  const std::string s = Slug(name);
  const Error missing = Error::New(fmt::format("memory {} not found", Quote(s)));
  // A name without usable characters must stop here, before a path is built from an empty slug.
  if (s.empty()) return missing;
  const std::string path = store.Path(s);
  std::optional<memory::Memory> found = LoadMemoryFile(path);
  // The name inside the file must lead to the same slug. If prefers-tabs.md says it is called
  // "other", it is reported as not found instead of being shown under a name it does not carry.
  if (!found || Slug(found->Name) != s) return missing;
  std::string out = fmt::format("Memory {}\ntitle: {}\ntype: {}\n", s, DisplayTitle(found->Title, s),
                                NormalizeType(found->Type));
  if (std::string d = OneLine(found->Description); !d.empty()) out += "description: " + d + "\n";
  out += fmt::format("path: {}\n\n{}", path, TrimSpace(found->Body));
  return TrimmedCopy(out);
}

// Scores the memories of the wanted type against the query with BM25, sorts them, then cuts the
// list by score and by count. `limit` must not be negative: the cast at the end would turn it into
// a huge size.
Result<std::vector<MemoryHit>> Search(const Context& ctx, const Store& store, const std::string& query,
                                      const std::string& type, int64_t limit) {
  const std::string q = TrimmedCopy(query);
  if (q.empty()) return Error::New("query is required");
  const std::vector<std::string> terms = VUSK_TRY(retrieval::QueryTerms(q));
  // Holds what the second pass needs, because scores depend on figures over all documents and
  // cannot be computed while the first pass is still collecting.
  struct Doc {
    memory::Memory memory;
    std::string path, text;
    retrieval::TermCounts counts;
    int64_t length = 0;
  };
  std::vector<Doc> docs;
  for (memory::Memory& m : Filter(store.List(), type)) {
    // Asked once per memory, so a cancelled call stops before the next text is split into tokens.
    if (auto err = ctx.Err()) return *err;
    // The line breaks keep the last word of one field from joining the first of the next. The type
    // is part of the text, so a query for "feedback" can match by type.
    std::string text = m.Name + "\n" + m.Title + "\n" + NormalizeType(m.Type) + "\n" + m.Description + "\n" + m.Body;
    std::vector<std::string> tokens = retrieval::Tokens(text);
    // Skipping texts without tokens also keeps the average length above zero.
    if (tokens.empty()) continue;
    // Needs the name, so it has to come before `m` is moved into the list.
    std::string path = store.Path(m.Name);
    docs.push_back({std::move(m), std::move(path), std::move(text), retrieval::Counts(tokens),
                    static_cast<int64_t>(tokens.size())});
  }
  // Also protects the average below from a division by zero.
  if (docs.empty()) return std::vector<MemoryHit>{};
  int64_t total = 0;
  std::vector<retrieval::TermCounts> counts;
  for (const Doc& d : docs) {
    total += d.length;
    counts.push_back(d.counts);
  }
  // The mean length in tokens, by which BM25 weighs long texts against short ones: lengths 10, 20
  // and 60 give 30.
  const double avg = static_cast<double>(total) / static_cast<double>(docs.size());
  // Counted over the filtered documents only, so the same memory can score differently with and
  // without a type filter.
  const retrieval::TermCounts df = retrieval::DocumentFrequency(counts);
  std::vector<MemoryHit> hits;
  for (Doc& d : docs) {
    const double score =
        retrieval::BM25Score(d.counts, d.length, terms, df, static_cast<int64_t>(docs.size()), avg);
    // Written this way round so that a NaN is dropped as well; `score <= 0` would let it through,
    // and it would break the ordering the sort relies on.
    if (!(score > 0)) continue;
    // Must come before the next statement, which moves the parts of `d` away.
    std::string snippet = retrieval::MakeSnippet(d.text, q, terms, kMaxRecallSnippet);
    hits.push_back({std::move(d.memory), std::move(d.path), score, std::move(snippet)});
  }
  std::sort(hits.begin(), hits.end(), [](const MemoryHit& a, const MemoryHit& b) {
    // Equal scores are ordered by name, so the result does not depend on the order in which the
    // store lists its files.
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Memory.Name < b.Memory.Name;
  });
  hits = retrieval::KeepTopRelativeScore<MemoryHit>(std::move(hits), 0.15, [](const MemoryHit& h) { return h.Score; });
  // The cut by count follows the cut by score, so `limit` is an upper bound and fewer hits may
  // come back.
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  return hits;
}

std::string FormatHits(const std::string& query, const std::vector<MemoryHit>& hits) {
  // Quoting as JSON escapes quotes and line breaks, so the query stays on one line of the answer.
  const std::string quoted = json::QuoteString(query);
  if (hits.empty()) {
    return "No saved memories matched " + quoted +
           ".\n\n0 results does not prove the fact was never recorded. Try:\n"
           "1. Retry with 1-3 distinctive terms (function name, task id, rare phrase) instead of a long generic "
           "sentence.\n"
           "2. For exact literals that punctuation splits (URLs, ports, file paths, command flags), search one "
           "distinctive token or inspect the memory directory directly.\n"
           "3. For verbatim original wording or exact command output, use the history tool; saved memories may "
           "paraphrase.";
  }
  std::string out = "Memory search results for " + quoted + ":\n";
  for (size_t i = 0; i < hits.size(); ++i) {
    const MemoryHit& h = hits[i];
    // Ranks start at 1. Scores are rounded to three decimals for display only, so 1.2341 and
    // 1.2339 both show as 1.234 and still keep their order.
    out += fmt::format("\n{}. score={:.3f} name={} type={} title={}\n   description: {}\n   path: {}\n   snippet: {}\n",
                       i + 1, h.Score, h.Memory.Name, NormalizeType(h.Memory.Type),
                       DisplayTitle(h.Memory.Title, h.Memory.Name), OneLine(h.Memory.Description), h.Path, h.Snippet);
  }
  out += "\nUse operation=\"read\" with a memory name to inspect the full saved fact.";
  return TrimmedCopy(out);
}

// One read-only tool with three operations, chosen in Execute. ReadOnly may return true because
// the operations only list, locate and load memories; an operation that writes would need a tool
// of its own.
class RecallTool : public tool::Tool {
 public:
  explicit RecallTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "memory"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override {
    return "Search, list, and read saved project memories. Use this before saving a new memory to avoid "
           "duplicates, and when a saved memory from the index looks relevant but needs its full body. This tool "
           "is read-only; use remember to save or update a memory, and forget to delete one.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["operation"] = Prop("string",
                              "search ranks saved memories; read returns one full memory by name; list returns the "
                              "saved-memory index.",
                              {"search", "read", "list"});
    props["query"] = Prop("string", "Search query for operation=search.");
    props["name"] = Prop("string", "Memory slug for operation=read, e.g. the name in [Label](name.md).");
    props["type"] = Prop("string", "Optional memory type filter for search or list.", kTypes);
    // The default and maximum are spelled out as text, while Execute uses kDefaultRecallLimit and
    // kMaxRecallLimit; a change to either must be made in both places.
    props["limit"] = Prop("integer", "Maximum search/list results to return, default 8, max 20.");
    // Only the operation is required: "query" matters to search and "name" to read, and each of
    // these reports its own missing value.
    return SchemaText(std::move(props), {"operation"});
  }
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto args = DecodeArgs(raw, {"operation", "query", "name", "type"}, true);
    if (!args.ok()) return Error::Wrap("invalid arguments", args.error());
    // Answered as plain text, not as an error, and only after decoding, so malformed arguments are
    // still reported without a store.
    if (store_.Dir.empty()) return std::string("Memory store is unavailable.");
    std::string type;
    // A blank type means no filter. Otherwise case and outer spaces are forgiven, but an unknown
    // type is refused; falling back to "project" would quietly list the wrong memories.
    if (std::string t = Get(*args, "type"); !TrimSpace(t).empty()) {
      type = ToLower(TrimSpace(t));
      if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
        return Error::New("type must be one of user, feedback, project, reference");
      }
    }
    // Zero and negative values take the default and large ones are capped, so the size casts
    // further on never see a negative number.
    const int64_t limit = args->limit <= 0 ? kDefaultRecallLimit : std::min(args->limit, kMaxRecallLimit);
    // The text as sent is kept for the error message below, while the comparison uses the trimmed
    // copy. Case matters here: "List" is unknown.
    const std::string sent = Get(*args, "operation");
    const std::string op = TrimmedCopy(sent);
    if (op.empty()) return Error::New("operation is required");
    if (op == "list") {
      std::vector<memory::Memory> list = Filter(store_.List(), type);
      // Cut after filtering, so the limit counts matching memories only.
      if (static_cast<int64_t>(list.size()) > limit) list.resize(static_cast<size_t>(limit));
      return FormatList(store_, list);
    }
    if (op == "read") {
      auto text = ReadByName(store_, Get(*args, "name"));
      if (!text.ok()) return text.error();
      return std::move(text).value();
    }
    if (op == "search") {
      const std::string query = Get(*args, "query");
      auto hits = Search(ctx.ctx, store_, query, type, limit);
      if (!hits.ok()) return hits.error();
      return FormatHits(query, *hits);
    }
    return Error::New(fmt::format("unknown operation {}", Quote(sent)));
  }

 private:
  Store store_;
};

// --- remember / forget ------------------------------------------------------------------------

class RememberTool : public tool::Tool {
 public:
  explicit RememberTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "remember"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Save a durable fact to project memory so it survives across sessions. Use for things worth "
           "remembering long-term: who the user is and their preferences (type \"user\"); guidance on how to work, "
           "including the why (type \"feedback\"); ongoing goals or constraints not derivable from the code (type "
           "\"project\"); or pointers to external resources (type \"reference\"). For feedback/project, structure "
           "the body with a \"**Why:**\" line and a \"**How to apply:**\" line so the fact is actionable later; "
           "link related memories inline with [[their-name]]. Do NOT save what the repo already records (code "
           "structure, git history) or facts that only matter to the current conversation; if asked to remember "
           "one of those, save instead the non-obvious point behind it. Before saving, check the loaded memory "
           "index for an entry that already covers this \u2014 reuse that name to update it rather than create a "
           "near-duplicate, and use `forget` to drop one that is now wrong. The saved index loads into context at "
           "the start of each session.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["name"] = Prop("string",
                         "Short kebab-case slug identifying the fact, e.g. \"prefers-tabs\". Reusing a name "
                         "overwrites that memory \u2014 do that to update an existing fact. Omit to derive one from "
                         "the description.");
    props["title"] = Prop("string",
                          "Short human-readable label shown in the memory index, e.g. \"Prefers tabs\". Omit to "
                          "derive one from the name.");
    props["description"] = Prop("string",
                                "One-line hook shown in the index \u2014 the phrase a future session reads to decide "
                                "whether to open this memory. Make it specific.");
    props["type"] = Prop("string", "Category of the fact.", kTypes);
    props["body"] = Prop("string",
                         "The fact itself (Markdown). For feedback/project, include a \"**Why:**\" line and a "
                         "\"**How to apply:**\" line; link related memories with [[their-name]].");
    // "name" is optional because Execute derives one when it is missing.
    return SchemaText(std::move(props), {"description", "body"});
  }
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto args = DecodeArgs(raw, {"name", "title", "description", "type", "body"}, false);
    if (!args.ok()) return Error::Wrap("invalid arguments", args.error());
    const std::string description = Get(*args, "description"), body = Get(*args, "body");
    if (description.empty() || body.empty()) return Error::New("description and body are required");
    std::string name = Get(*args, "name");
    // The name falls back to the title and then to the description. With only the title "Prefers
    // tabs" the slug becomes "prefers-tabs", so a later call with that title updates the same
    // memory.
    if (name.empty()) name = Get(*args, "title");
    if (name.empty()) name = description;
    // An unknown type is saved as "project" here, unlike the filter of the memory tool, which
    // refuses it. The title is passed as given; when it is empty the label is made from the slug.
    auto path = store_.Save({name, Get(*args, "title"), description, NormalizeType(Get(*args, "type")), body});
    if (!path.ok()) return path.error();
    // Queued only after the save succeeded, and with the slug rather than the raw name, so the
    // note names the memory as it is stored.
    Queue(ctx, "Saved memory \"" + Slug(name) + "\": " + OneLine(description));
    return fmt::format("Saved memory to {} (it applies now and loads automatically in future sessions).", *path);
  }

 private:
  Store store_;
};

// Forgetting moves the file to the archive folder instead of deleting it, so the text can still be
// recovered from the path in the answer.
class ForgetTool : public tool::Tool {
 public:
  explicit ForgetTool(Store store) : store_(std::move(store)) {}
  std::string Name() const override { return "forget"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override {
    return "Delete a saved memory by name when it is wrong, stale, or superseded, so it stops loading into future "
           "sessions. Use the slug from the memory index \u2014 the \"<name>\" in \"[label](<name>.md)\". Prefer "
           "updating a memory with `remember` (reuse its name) over forget-then-recreate; reach for forget only "
           "when the fact should no longer exist at all.";
  }
  std::string Schema() const override {
    json::Value props = json::Value::object();
    props["name"] = Prop("string",
                         "Slug of the memory to delete, as shown in the index (the \"<name>\" in "
                         "\"[label](<name>.md)\").");
    return SchemaText(std::move(props), {"name"});
  }
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto args = DecodeArgs(raw, {"name"}, false);
    if (!args.ok()) return Error::Wrap("invalid arguments", args.error());
    const std::string name = Get(*args, "name");
    if (name.empty()) return Error::New("name is required");
    // An empty path is a success too: no file was there, though a leftover index line may have
    // been dropped. Forgetting the same name twice is therefore no error.
    auto archived = store_.Archive(name);
    if (!archived.ok()) return archived.error();
    // Sent even when nothing was archived, since the index loaded at the start of the session may
    // still show the name.
    Queue(ctx, "Forgot memory \"" + Slug(name) +
                   "\" \u2014 disregard its line still shown in the saved-memories index until next session.");
    if (archived->empty()) {
      return fmt::format("Forgot memory {} (it no longer applies and will not load in future sessions).", Quote(name));
    }
    return fmt::format("Forgot memory {} (it no longer applies and will not load in future sessions; archived to {}).",
                       Quote(name), *archived);
  }

 private:
  Store store_;
};

}  // namespace

// These three functions are the only way to get the tools, whose classes are local to this source.
// Each takes its Store by value and moves it in, so the tool does not depend on the caller's copy
// staying alive.
tool::ToolPtr NewRecallTool(Store store) { return std::make_shared<RecallTool>(std::move(store)); }
tool::ToolPtr NewRememberTool(Store store) { return std::make_shared<RememberTool>(std::move(store)); }
tool::ToolPtr NewForgetTool(Store store) { return std::make_shared<ForgetTool>(std::move(store)); }

}  // namespace vusk::memory
