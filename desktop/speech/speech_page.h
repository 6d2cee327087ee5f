// The composer's dictation: the page's recording goes to the speech route of its tab's own
// `vusk serve` child (POST /v1/audio/transcriptions), carrying the request token the page read
// through VuskASRRequestToken; the child checks that token and passes the form on to the
// program's relay, which alone reaches the engine. The transcript comes back as text.
//
//   RegisterPageSpeechMethods(app.methods(), app.tabServe());
//   // page: TranscribeRecordingForTab(tabId, token, "audio/webm", base64) -> {"text": "…"}
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

class BoundMethods;
class TabServe;

// A recording larger than this is refused before anything is sent (about four minutes of the
// page's speech recording; the page stops recording well before it).
inline constexpr size_t kMaxPageRecordingBytes = size_t{2} << 20;

// The multipart form of one recording as the speech route takes it: the file, the engine's
// model and the language hint.
struct SpeechForm {
  std::string contentType;  // multipart/form-data; boundary=…
  std::string body;
};
Result<SpeechForm> speechRecordingForm(const std::string& audio, const std::string& mime_type);

// TranscribeRecordingForTab.
void RegisterPageSpeechMethods(BoundMethods& methods, TabServe& serve);

}  // namespace vusk::desktop
