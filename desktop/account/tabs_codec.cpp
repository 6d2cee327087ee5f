/*
 * Turns the tab list into JSON text and back. Encoding builds one object per tab through
 * EncodeEntry and normalizes values on the way, so a decoded file can differ from the value that
 * was saved. Decoding walks whatever keys are present, sends each to its field through the typed
 * readers, and stops at the first value of a wrong type.
 */
#include "desktop/account/tabs_codec.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// "yolo-plan" is the same mode as "plan-yolo"; anything else is the normal mode, not written.
std::string WrittenMode(std::string_view mode) {
  if (mode == "plan" || mode == "yolo" || mode == "plan-yolo") return std::string(mode);
  if (mode == "yolo-plan") return "plan-yolo";
  return "";
}

// The id, scope, workspaceRoot and topicId are written even when empty; the other fields appear
// only when they carry something beyond their default.
json::Value EncodeEntry(const desktopTabEntry& e) {
  json::Value o = json::Value::object();
  o["id"] = e.id;
  o["scope"] = e.scope;
  o["workspaceRoot"] = e.workspaceRoot;
  if (!e.accountKey.empty()) o["accountKey"] = e.accountKey;
  o["topicId"] = e.topicId;
  if (!e.sessionPath.empty()) o["sessionPath"] = e.sessionPath;
  if (!e.serveSessionPath.empty()) o["serveSessionPath"] = e.serveSessionPath;
  if (e.readOnly) o["readOnly"] = true;
  if (!e.model.empty()) o["model"] = e.model;
  // Tests for presence, not for emptiness, so an override of "" survives a save and a load.
  if (e.effort) o["effort"] = *e.effort;
  // Any other token mode is dropped and reads back as the empty string.
  if (e.tokenMode == "economy") o["tokenMode"] = "economy";
  if (std::string mode = WrittenMode(e.mode); !mode.empty()) o["mode"] = mode;
  // A goal of blanks alone trims to nothing and is left out.
  if (std::string goal(TrimSpace(e.goal)); !goal.empty()) o["goal"] = goal;
  if (e.toolApprovalMode == "auto" || e.toolApprovalMode == "yolo") {
    o["toolApprovalMode"] = e.toolApprovalMode;
  }
  return o;
}

Error WrongType(std::string_view key) {
  return Error::New("decode desktop tabs: " + std::string(key) + " has the wrong type");
}

Status ReadString(const json::Value& v, std::string_view key, std::string* out) {
  if (v.is_null()) return Ok();  // null leaves the field as it is
  if (!v.is_string()) return WrongType(key);
  *out = v.get<std::string>();
  return Ok();
}

Status ReadBool(const json::Value& v, std::string_view key, bool* out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return WrongType(key);
  *out = v.get<bool>();
  return Ok();
}

Status DecodeEntry(const json::Value& v, desktopTabEntry* e) {
  // A null element still counts as a tab: [null] decodes to one entry with default fields.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return WrongType("tabs");
  for (const auto& [raw_key, value] : v.items()) {
    // The lowered copy is only for matching; errors name the key as the file spells it. Keys that
    // differ only in case, such as "ID" and "id", share a field, and the last non-null one visited
    // wins.
    const std::string key = ToLowerASCII(raw_key);
    std::string* text = nullptr;
    if (key == "id") text = &e->id;
    else if (key == "scope") text = &e->scope;
    else if (key == "workspaceroot") text = &e->workspaceRoot;
    else if (key == "accountkey") text = &e->accountKey;
    else if (key == "topicid") text = &e->topicId;
    else if (key == "sessionpath") text = &e->sessionPath;
    else if (key == "servesessionpath") text = &e->serveSessionPath;
    else if (key == "model") text = &e->model;
    else if (key == "tokenmode") text = &e->tokenMode;
    else if (key == "mode") text = &e->mode;
    else if (key == "goal") text = &e->goal;
    else if (key == "toolapprovalmode") text = &e->toolApprovalMode;
    // A null pointer here means that the key names no string field; if it is neither of the two
    // keys below, it is ignored whatever its type.
    if (text != nullptr) {
      VUSK_TRY(ReadString(value, raw_key, text));
    } else if (key == "readonly") {
      VUSK_TRY(ReadBool(value, raw_key, &e->readOnly));
    } else if (key == "effort") {
      if (value.is_null()) continue;
      if (!value.is_string()) return WrongType(raw_key);
      e->effort = value.get<std::string>();
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> encodeDesktopTabsFile(const desktopTabsFile& file) {
  json::Value root = json::Value::object();
  if (file.tabs.empty()) {
    root["tabs"] = nullptr;
  } else {
    json::Value tabs = json::Value::array();
    for (const desktopTabEntry& e : file.tabs) tabs.push_back(EncodeEntry(e));
    root["tabs"] = std::move(tabs);
  }
  root["activeTab"] = file.activeTab;
  return json::Write(root, {.indent = "  "});
}

Status decodeDesktopTabsFileCompatible(std::string_view bytes, desktopTabsFile* destination) {
  if (destination == nullptr) return Error::New("decode desktop tabs: nil destination");
  json::Value root = VUSK_TRY(json::Parse(bytes, {.allow_duplicate_keys = true}).Wrap("decode desktop tabs"));
  // A document that is just null succeeds and leaves the destination untouched.
  if (root.is_null()) return Ok();
  if (!root.is_object()) return WrongType("document");
  for (const auto& [raw_key, value] : root.items()) {
    const std::string key = ToLowerASCII(raw_key);
    if (key == "activetab") {
      VUSK_TRY(ReadString(value, raw_key, &destination->activeTab));
    } else if (key == "tabs") {
      if (value.is_null()) {
        // Null empties the list, unlike a null string or flag, which keeps the earlier value.
        destination->tabs.clear();
        continue;
      }
      if (!value.is_array()) return WrongType(raw_key);
      // Entries are decoded into a separate list and moved over as a whole, so a bad third tab
      // leaves destination->tabs as it was. An activeTab visited earlier has already been stored
      // by then.
      std::vector<desktopTabEntry> tabs(value.size());
      for (size_t i = 0; i < value.size(); ++i) VUSK_TRY(DecodeEntry(value[i], &tabs[i]));
      destination->tabs = std::move(tabs);
    }
  }
  return Ok();
}

}  // namespace vusk::desktop
