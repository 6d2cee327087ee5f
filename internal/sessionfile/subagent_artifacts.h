// The subagent runs of a session as files: the folder "subagents" of the session directory holds
// per reference R the transcript R.jsonl, the metadata record R.meta.json and the audit log
// R.jsonl.auditlog. The subagent store (agent/subagent_store.h) writes them; listing, deletion and
// the import of older stores find them here by the session that started them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace vusk::sessionfile {

inline constexpr std::string_view kSubagentRunning = "running";
inline constexpr std::string_view kSubagentCompleted = "completed";
inline constexpr std::string_view kSubagentFailed = "failed";
inline constexpr std::string_view kSubagentInterrupted = "interrupted";

// The most of a metadata file that is read: a record is a few hundred bytes.
inline constexpr size_t kMaxSubagentMetaBytes = size_t{1} << 20;

// The metadata record. JSON keys in this order: ref, createdAt, updatedAt, status, kind, name,
// workspaceRoot, parentSession (left out when empty), parentToolCallId (likewise),
// systemPromptHash, toolScope (null without a registry), toolSchemaHash, model, effort.
struct SubagentMeta {
  std::string Ref;
  // As the record names them (any year, its offset), so a record saved again keeps them.
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string Status;
  std::string Kind;
  std::string Name;
  std::string WorkspaceRoot;
  std::string ParentSession;
  std::string ParentToolCallID;
  std::string SystemPromptHash;
  std::optional<std::vector<std::string>> ToolScope;
  std::string ToolSchemaHash;
  std::string Model;
  std::string Effort;
};

// Indented by two spaces, one line feed at the end.
std::string SubagentMetaJSON(const SubagentMeta& meta);
// Unknown keys are ignored.
Result<SubagentMeta> ParseSubagentMeta(std::string_view text);

// At least 3 characters, "sa_" first, only ASCII letters, digits, "_" and "-".
bool ValidSubagentRef(std::string_view ref);

// The references of the metadata files in `folder` (regular files only, links and folders left
// out), in file name order; ENOENT kept on the error of a missing folder.
Result<std::vector<std::string>> SubagentMetaRefs(const std::string& folder);

// One stored run as a listing shows it.
struct SubagentArtifact {
  std::string Ref;
  std::string SessionPath;
  std::string MetaPath;
  std::string AuditPath;
  SubagentMeta Meta;
};

// The runs whose metadata names `parent_session`, in file name order.
Result<std::vector<SubagentArtifact>> ListSubagentsByParent(const std::string& session_dir,
                                                            const std::string& parent_session);
// Removes their transcripts, metadata and audit logs; stops at the first failure.
Status DeleteSubagentsByParent(const std::string& session_dir, const std::string& parent_session);

}  // namespace vusk::sessionfile
