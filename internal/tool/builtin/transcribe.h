// The transcribe_audio tool: reads one audio file of the workspace (a regular file, beneath the
// workspace, at most 200 MiB) and posts it as a multipart form to the local speech recognition
// endpoint named by VUSK_ASR_ENDPOINT, which must be plain http on a loopback address. The
// request token of VUSK_ASR_REQUEST_TOKEN goes only into the request header, never into an
// output, an error or a log line.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"
#include "internal/tool/builtin/workspace.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

inline constexpr size_t kMaxTranscribeAudioBytes = 209715200;
inline constexpr size_t kMaxASRResponseBytes = 1048576;

struct AudioFile {
  std::string bytes;
  std::string name;  // last element of the path
};

// The audio file at `path` (resolved beneath `workDir` when that is set).
Result<AudioFile> readAudioFile(const std::string& workDir, const std::string& path);
// The endpoint URL list: empty, or the checked address of VUSK_ASR_ENDPOINT plus
// "/v1/audio/transcriptions".
std::vector<std::string> configuredASRURLs();
// Posts the form to each URL in turn; the first success wins.
Result<std::string> transcribeAudioWithEndpoints(const Context& ctx, const std::string& form,
                                                 const std::string& content_type,
                                                 const std::vector<std::string>& urls,
                                                 netclient::HttpClient& client);

tool::ToolPtr MakeTranscribeAudio(std::string workDir);
tool::ToolPtr NewTranscribeAudio();
tool::ToolPtr BindTranscribeAudio(const Workspace& ws, const std::vector<std::string>& roots);

}  // namespace vusk::builtin
