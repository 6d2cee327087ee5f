// What a turn produces besides the conversation: the deliverables collector (every file the turn
// created or changed, once, with the tool and call that produced it; the controller lists it into
// the turn-done event) and spill files (the full text of a tool output too long for the
// conversation, saved privately beside the session so the model can read the omitted middle).
//
//   auto collector = std::make_shared<artifact::Collector>();
//   turn = artifact::WithSpillDir(artifact::WithCollector(turn, collector), spill_dir);
//   artifact::RecordDeliverable(call, {"brief.docx", "write_file", "call_1"});
//   auto path = VUSK_TRY(artifact::SaveSpill(call, "bash", "call_1", long_output));
//
// Spill folders are 0700 and never a link, files 0600, written under a temporary name, flushed
// and renamed into place; nothing here deletes a spill file.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tool/tool.h"

namespace vusk::artifact {

struct Deliverable {
  std::string Path;  // trimmed, as the tool named it
  std::string Tool;
  std::string CallID;
};

// Thread-safe; tool calls running at once may record into one collector.
class Collector {
 public:
  // Records `item` unless its trimmed path is empty or was recorded before (the first record of
  // a path keeps its tool and call).
  void Record(Deliverable item);
  // A copy, in recording order.
  std::vector<Deliverable> List() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  std::vector<Deliverable> items_;
};

// A copy of `ctx` that carries `collector` (no collector: unchanged).
tool::CallContext WithCollector(tool::CallContext ctx, std::shared_ptr<Collector> collector);
// Records into the context's collector; no collector: nothing.
void RecordDeliverable(const tool::CallContext& ctx, Deliverable item);
// A copy of `ctx` that carries the trimmed spill folder (blank: unchanged).
tool::CallContext WithSpillDir(tool::CallContext ctx, std::string_view dir);

// The file-name part of a tool name or call id: letters, digits, "-" and "_" kept, everything
// else "-", about 48 bytes at most, "-" trimmed from the ends; "unknown" when nothing is left.
std::string SafeName(std::string_view name);
// "<safe tool>-<safe call>-<12 hex of the content's SHA-256>.txt"
std::string SpillFileName(std::string_view tool_name, std::string_view call_id,
                          std::string_view content);

// Saves `content` in the context's spill folder and returns the file's path. The same content
// of the same call is written once.
Result<std::string> SaveSpill(const tool::CallContext& ctx, std::string_view tool_name,
                              std::string_view call_id, std::string_view content);

// Copies the named spill files (plain names, no folders) from `src` to `dst`; the first
// failure ends the copy and files copied before it stay.
Status CloneSpillFiles(const std::string& src, const std::string& dst,
                       const std::vector<std::string>& names);

}  // namespace vusk::artifact
