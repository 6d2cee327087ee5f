// The incremental save of a configuration file: the settings where the document differs from
// what the file holds are changed in place, one key at a time, and nothing else. Both sides are
// compared as the complete document renders them, after the same normalisation, so a value that
// only looks different (a trimmed prompt, a backfilled price) never shows as a change.
//
// A changed key is written explicitly even when it lands on its built-in default, so a project
// file keeps overriding the user file; a cleared value is written as its empty form ("", 0, [],
// false); only whole tables that the document no longer has (a language server, a provider
// block) and lists whose absence has a meaning of its own (`agent.keep`, a provider's
// `vision_models`) are removed.
//
// Invariant: the result is parsed back, decoded and normalised like the editing load does, and
// must equal the document; otherwise the save fails naming the setting and nothing is written.
//
//   std::string next = VUSK_TRY(config::editConfigText(text, file_cfg, doc, {}));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/config/toml_spans.h"

namespace vusk::config {

// The settings of a configuration text as the editing load reads them: decoded over `under`
// (Default() when null), normalised for editing when `normalise` holds. Errors: the parser's and
// the decoder's.
Result<Config> decodeConfigText(std::string_view text, bool normalise, const Config* under = nullptr);

struct ConfigTextEditOptions {
  // A project file: settings only the user file may hold must not change.
  bool project = false;
  // Keys written with the given value when the text does not hold them yet, even when the
  // settings would not change (the version line of an upgrade, an explicit allow list).
  std::vector<std::pair<TomlPath, std::string>> always;
  // What the file is laid over when it is read back (Default() when null): for a project file
  // edited as part of its workspace, the user file's settings.
  const Config* under = nullptr;
};

// `text` with every setting where `doc` differs from `base` (the settings `text` holds) changed
// in place. The document is normalised for editing first, as its read-back will be. Errors: "cannot change <key> in place: <why>", "<key> is a user setting ...", and
// "the edit would not read back as intended: <key>" (the text is not to be written then).
Result<std::string> editConfigText(std::string_view text, const Config& base, const Config& doc,
                                   const ConfigTextEditOptions& options);

}  // namespace vusk::config
