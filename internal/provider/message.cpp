/*
 * Turns messages, tool calls, image references and tool schemas into JSON and back. There are two
 * ways in each direction for a message: through a json::Value document, or directly between text
 * and struct, which is quicker for long histories. EncodeMessage and AppendEncodedMessage spell
 * the text themselves and must stay in step with MessageToJSON; DecodeMessage tries
 * DecodeMessagePlain first and falls back to parsing a document for MessageFromJSON. Writers leave
 * out empty optional fields, and readers take an absent field as empty, so the omission survives a
 * round trip.
 */
#include "internal/provider/message.h"

#include <optional>

#include <fmt/format.h>

#include "internal/base/json_quote.h"
#include "internal/provider/message_plain.h"

namespace vusk::provider {
namespace {

// Leaves the key out when the text is empty. Fields that must appear even when empty are assigned
// directly by the callers instead.
void PutText(json::Value& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj[key] = text;
}

void PutTexts(json::Value& obj, const char* key, const std::vector<std::string>& texts) {
  if (!texts.empty()) obj[key] = texts;
}

// Field readers in the decoder's manner: absent or null leaves the zero value, a value of another
// JSON type is an error naming the field.
Error TypeError(std::string_view record, std::string_view key, std::string_view want) {
  // A role holding a number, for instance, gives "cannot decode Message.role: want string".
  return Error::New(fmt::format("cannot decode {}.{}: want {}", record, key, want));
}

Status GetText(const json::Value& obj, std::string_view record, const char* key,
               std::string& out) {
  auto it = obj.find(key);
  // `out` is not touched here, so the result is whatever the caller initialised it to; the
  // decoders below pass fields of a fresh record.
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return TypeError(record, key, "string");
  out = it->get<std::string>();
  return Ok();
}

Status GetInt(const json::Value& obj, std::string_view record, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) {
    // Whole floats such as 3.0 are numbers an integer field can take.
    if (it->is_number_float()) {
      double d = it->get<double>();
      // The trip through int64_t drops the fraction: 3.0 comes back equal and is taken as 3, while
      // 3.5 comes back as 3.0 and is refused.
      if (d == static_cast<double>(static_cast<int64_t>(d))) {
        out = static_cast<int64_t>(d);
        return Ok();
      }
    }
    return TypeError(record, key, "integer");
  }
  out = it->get<int64_t>();
  return Ok();
}

Status GetTexts(const json::Value& obj, std::string_view record, const char* key,
                std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return TypeError(record, key, "array of strings");
  out.clear();
  for (const auto& item : *it) {
    if (!item.is_string()) return TypeError(record, key, "array of strings");
    out.push_back(item.get<std::string>());
  }
  return Ok();
}

// Reads an array of records, with `decode` turning one item into a Result<T>. The first item that
// fails ends the call with that item's own error, which names the item's record and not the list.
// `out` may then be partly filled; the decoders here return the error and drop the whole record.
template <typename T, typename Decode>
Status GetList(const json::Value& obj, std::string_view record, const char* key,
               std::vector<T>& out, Decode decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return TypeError(record, key, "array");
  out.clear();
  for (const auto& item : *it) out.push_back(VUSK_TRY(decode(item)));
  return Ok();
}

Status RequireObject(const json::Value& value, std::string_view record) {
  if (!value.is_object()) return Error::New(fmt::format("cannot decode {}: want object", record));
  return Ok();
}

}  // namespace

// The id, name and arguments are written even when empty; the rest appear only when they hold
// something. WriteToolCall repeats these choices, so a field added or made optional here needs the
// same change there.
json::Value ToolCallToJSON(const ToolCall& call) {
  json::Value obj = json::Value::object();
  obj["id"] = call.ID;
  obj["name"] = call.Name;
  obj["arguments"] = call.Arguments;
  PutText(obj, "path", call.Path);
  PutTexts(obj, "artifacts", call.Artifacts);
  PutText(obj, "diff", call.Diff);
  // A zero count is left out, and GetInt leaves an absent one at the value of the fresh record.
  if (call.Added != 0) obj["added"] = call.Added;
  if (call.Removed != 0) obj["removed"] = call.Removed;
  return obj;
}

// The sizes are written even when zero, unlike the counts of a tool call. WriteImageRef has to
// match.
json::Value ImageAttachmentRefToJSON(const ImageAttachmentRef& ref) {
  json::Value obj = json::Value::object();
  obj["attachment_id"] = ref.AttachmentID;
  obj["media_type"] = ref.MediaType;
  obj["bytes"] = ref.Bytes;
  obj["width"] = ref.Width;
  obj["height"] = ref.Height;
  PutText(obj, "name", ref.Name);
  return obj;
}

// The role is the one field that is sure to appear. AppendEncodedMessage writes the same document
// without building it, so the keys and the conditions for leaving them out have to be changed in
// both.
json::Value MessageToJSON(const Message& m) {
  json::Value obj = json::Value::object();
  obj["role"] = m.Role;
  PutText(obj, "content", m.Content);
  PutTexts(obj, "images", m.Images);
  if (!m.ImageAttachments.empty()) {
    json::Value list = json::Value::array();
    for (const auto& ref : m.ImageAttachments) list.push_back(ImageAttachmentRefToJSON(ref));
    obj["image_attachments"] = std::move(list);
  }
  PutText(obj, "reasoning_content", m.ReasoningContent);
  PutText(obj, "reasoning_signature", m.ReasoningSignature);
  if (!m.ToolCalls.empty()) {
    json::Value list = json::Value::array();
    for (const auto& call : m.ToolCalls) list.push_back(ToolCallToJSON(call));
    obj["tool_calls"] = std::move(list);
  }
  PutText(obj, "tool_call_id", m.ToolCallID);
  PutText(obj, "name", m.Name);
  return obj;
}

json::Value ToolSchemaToJSON(const ToolSchema& schema) {
  json::Value obj = json::Value::object();
  obj["name"] = schema.Name;
  obj["description"] = schema.Description;
  // Parameters are held as JSON text. They go in through json::Raw as JSON rather than as a quoted
  // string, and an empty text becomes null.
  obj["parameters"] = schema.Parameters.empty() ? json::Value(nullptr) : json::Raw(schema.Parameters);
  return obj;
}

Result<ToolCall> ToolCallFromJSON(const json::Value& v) {
  constexpr std::string_view kRec = "ToolCall";
  ToolCall call;
  // A null item in a list decodes to an empty record instead of failing, as a null field does.
  // MessageFromJSON and ToolSchemaFromJSON have no such case and refuse null.
  if (v.is_null()) return call;
  VUSK_TRY(RequireObject(v, kRec));
  VUSK_TRY(GetText(v, kRec, "id", call.ID));
  VUSK_TRY(GetText(v, kRec, "name", call.Name));
  VUSK_TRY(GetText(v, kRec, "arguments", call.Arguments));
  VUSK_TRY(GetText(v, kRec, "path", call.Path));
  VUSK_TRY(GetTexts(v, kRec, "artifacts", call.Artifacts));
  VUSK_TRY(GetText(v, kRec, "diff", call.Diff));
  VUSK_TRY(GetInt(v, kRec, "added", call.Added));
  VUSK_TRY(GetInt(v, kRec, "removed", call.Removed));
  return call;
}

Result<ImageAttachmentRef> ImageAttachmentRefFromJSON(const json::Value& v) {
  constexpr std::string_view kRec = "ImageAttachmentRef";
  ImageAttachmentRef ref;
  if (v.is_null()) return ref;
  VUSK_TRY(RequireObject(v, kRec));
  VUSK_TRY(GetText(v, kRec, "attachment_id", ref.AttachmentID));
  VUSK_TRY(GetText(v, kRec, "media_type", ref.MediaType));
  VUSK_TRY(GetInt(v, kRec, "bytes", ref.Bytes));
  VUSK_TRY(GetInt(v, kRec, "width", ref.Width));
  VUSK_TRY(GetInt(v, kRec, "height", ref.Height));
  VUSK_TRY(GetText(v, kRec, "name", ref.Name));
  return ref;
}

// Checks types, not completeness: an object without a role decodes to a message with an empty one.
// Unknown keys are ignored, and the first field of a wrong type ends the decoding.
Result<Message> MessageFromJSON(const json::Value& v) {
  constexpr std::string_view kRec = "Message";
  Message m;
  VUSK_TRY(RequireObject(v, kRec));
  VUSK_TRY(GetText(v, kRec, "role", m.Role));
  VUSK_TRY(GetText(v, kRec, "content", m.Content));
  VUSK_TRY(GetTexts(v, kRec, "images", m.Images));
  // A null list leaves the vector empty, while a null item inside the list adds an empty
  // reference.
  VUSK_TRY(GetList(v, kRec, "image_attachments", m.ImageAttachments, ImageAttachmentRefFromJSON));
  VUSK_TRY(GetText(v, kRec, "reasoning_content", m.ReasoningContent));
  VUSK_TRY(GetText(v, kRec, "reasoning_signature", m.ReasoningSignature));
  VUSK_TRY(GetList(v, kRec, "tool_calls", m.ToolCalls, ToolCallFromJSON));
  VUSK_TRY(GetText(v, kRec, "tool_call_id", m.ToolCallID));
  VUSK_TRY(GetText(v, kRec, "name", m.Name));
  return m;
}

Result<ToolSchema> ToolSchemaFromJSON(const json::Value& v) {
  constexpr std::string_view kRec = "ToolSchema";
  ToolSchema schema;
  VUSK_TRY(RequireObject(v, kRec));
  VUSK_TRY(GetText(v, kRec, "name", schema.Name));
  VUSK_TRY(GetText(v, kRec, "description", schema.Description));
  auto it = v.find("parameters");
  // The schema is written back to text, the reverse of ToolSchemaToJSON. Null is skipped and
  // leaves Parameters empty, so empty parameters come back as empty and not as the text "null".
  if (it != v.end() && !it->is_null()) schema.Parameters = VUSK_TRY(json::Write(*it));
  return schema;
}

namespace {

// Spells MessageToJSON's document directly, key for key and byte for byte as json::Write gives
// it: a long history is encoded on every resume, and the general writer first copies every
// text into a document.
class MessageWriter {
 public:
  // Text is appended to the caller's string, which has to outlive the writer.
  explicit MessageWriter(std::string& out) : out_(out) {}

  void Open() {
    out_ += '{';
    first_ = true;
  }
  // What follows a closed item in its list or object always comes after a comma.
  void Close() {
    out_ += '}';
    first_ = false;
  }
  // The comma goes before a key and not after a value, so a field that is left out leaves no stray
  // comma behind.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendQuoted(out_, key);
    out_ += ':';
  }
  void Text(std::string_view key, std::string_view text) {
    Key(key);
    json::AppendQuoted(out_, text);
  }
  void TextIfAny(std::string_view key, std::string_view text) {
    if (!text.empty()) Text(key, text);
  }
  void TextsIfAny(std::string_view key, const std::vector<std::string>& texts) {
    if (texts.empty()) return;
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) out_ += ',';
      json::AppendQuoted(out_, texts[i]);
    }
    out_ += ']';
  }
  void Int(std::string_view key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  // Opens a list of objects under `key`; each item's Open/Close follow, separated by Next.
  void List(std::string_view key) {
    // first_ needs no reset here: the Open of each item sets it for that item's keys.
    Key(key);
    out_ += '[';
  }
  // Open writes no comma of its own, so this must precede each item; for index 0 it writes
  // nothing.
  void Next(size_t i) {
    if (i != 0) out_ += ',';
  }
  void EndList() { out_ += ']'; }

 private:
  std::string& out_;
  // True while the open object has no key yet. One flag is enough for nested objects: an outer
  // object already has the list's key by the time an item opens, so the false that Close leaves is
  // right for it as well.
  bool first_ = true;
};

// Follows ToolCallToJSON field by field, with Text for what is written even when empty and
// TextIfAny or TextsIfAny for the rest.
void WriteToolCall(MessageWriter& w, const ToolCall& call) {
  w.Open();
  w.Text("id", call.ID);
  w.Text("name", call.Name);
  w.Text("arguments", call.Arguments);
  w.TextIfAny("path", call.Path);
  w.TextsIfAny("artifacts", call.Artifacts);
  w.TextIfAny("diff", call.Diff);
  if (call.Added != 0) w.Int("added", call.Added);
  if (call.Removed != 0) w.Int("removed", call.Removed);
  w.Close();
}

void WriteImageRef(MessageWriter& w, const ImageAttachmentRef& ref) {
  w.Open();
  w.Text("attachment_id", ref.AttachmentID);
  w.Text("media_type", ref.MediaType);
  w.Int("bytes", ref.Bytes);
  w.Int("width", ref.Width);
  w.Int("height", ref.Height);
  w.TextIfAny("name", ref.Name);
  w.Close();
}

}  // namespace

std::string EncodeMessage(const Message& m) {
  std::string out;
  AppendEncodedMessage(out, m);
  return out;
}

// Adds to `out` without clearing it, so a caller can gather several messages in one buffer;
// separators between them are the caller's part.
void AppendEncodedMessage(std::string& out, const Message& m) {
  // Room for the texts as they stand and a little for escapes; more escapes grow the buffer.
  size_t room = 128 + m.Role.size() + m.Content.size() + m.ReasoningContent.size() + m.ReasoningSignature.size() +
                m.ToolCallID.size() + m.Name.size();
  // The 3 covers two quotes and a comma.
  for (const auto& image : m.Images) room += image.size() + 3;
  // An estimate only: paths, artifacts, diffs and image references are not counted, and the string
  // grows if they need more.
  for (const auto& call : m.ToolCalls) room += 64 + call.ID.size() + call.Name.size() + call.Arguments.size();
  // Counted from the present size because `out` may already hold text. A room of 3200 gets another
  // 100 for escapes.
  out.reserve(out.size() + room + room / 32);
  MessageWriter w(out);
  w.Open();
  w.Text("role", m.Role);
  w.TextIfAny("content", m.Content);
  w.TextsIfAny("images", m.Images);
  if (!m.ImageAttachments.empty()) {
    w.List("image_attachments");
    for (size_t i = 0; i < m.ImageAttachments.size(); ++i) {
      w.Next(i);
      WriteImageRef(w, m.ImageAttachments[i]);
    }
    w.EndList();
  }
  w.TextIfAny("reasoning_content", m.ReasoningContent);
  w.TextIfAny("reasoning_signature", m.ReasoningSignature);
  if (!m.ToolCalls.empty()) {
    w.List("tool_calls");
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      w.Next(i);
      WriteToolCall(w, m.ToolCalls[i]);
    }
    w.EndList();
  }
  w.TextIfAny("tool_call_id", m.ToolCallID);
  w.TextIfAny("name", m.Name);
  w.Close();
}

Result<Message> DecodeMessage(std::string_view text, bool* as_written) {
  // The quick reader gets as_written to fill in. When it declines, the flag is set to false here,
  // so callers who pass a pointer find it set on this path even if the parsing fails. A null
  // pointer is allowed.
  if (std::optional<Message> plain = DecodeMessagePlain(text, as_written)) return std::move(*plain);
  if (as_written) *as_written = false;
  json::ReadOptions options;
  // A repeated key is accepted here instead of failing the message.
  options.allow_duplicate_keys = true;
  auto value = VUSK_TRY(json::Parse(text, options));
  // The long texts are moved out of the parsed value instead of copied; a value of another type
  // stays for the decoder to refuse.
  auto take = [&value](const char* key) -> std::optional<std::string> {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    // The moved-out field is set to null, which GetText reads as absent. MessageFromJSON therefore
    // leaves it empty, and the text is put back afterwards.
    std::string out = std::move(it->get_ref<std::string&>());
    *it = nullptr;
    return out;
  };
  // Both have to be taken before MessageFromJSON, which sees the value as const and would copy
  // them. If the value is no object, nothing is taken and RequireObject reports it; a content that
  // is a number stays in place and fails with "want string".
  std::optional<std::string> content = take("content");
  std::optional<std::string> reasoning = take("reasoning_content");
  Message m = VUSK_TRY(MessageFromJSON(value));
  // Tested for presence, since a message without content has nothing to put back.
  if (content) m.Content = std::move(*content);
  if (reasoning) m.ReasoningContent = std::move(*reasoning);
  return m;
}

}  // namespace vusk::provider
