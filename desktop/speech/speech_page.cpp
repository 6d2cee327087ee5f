#include "desktop/speech/speech_page.h"

#include <httplib.h>

#include "desktop/core/bridge.h"
#include "desktop/serve/loopback_http.h"
#include "desktop/serve/tab_serve_proc.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/store/base64.h"

namespace vusk::desktop {
namespace {

// A dictation is one sentence or a few: its answer is text, and the first one after a start may
// wait while the engine loads its models.
constexpr auto kTranscribeTimeout = std::chrono::seconds(300);
constexpr size_t kTranscriptReplyBytes = size_t{1} << 20;

// The recording formats the page's recorder produces, with the file name the engine is given.
struct Format {
  const char* mime;
  const char* file;
};
constexpr Format kFormats[] = {{"audio/webm", "recording.webm"}, {"audio/ogg", "recording.ogg"},
                               {"audio/mp4", "recording.m4a"},  {"audio/wav", "recording.wav"}};

Result<std::string> StringArg(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

// The engine's refusals and failures in the lawyer's words; its own text never reaches her.
Error TranscriptionFailed(int status) {
  if (status == 401) return Error::New("语音输入未获授权，请重新打开窗口后再试");
  if (status == 503) return Error::New("语音识别引擎正在启动，请稍后再试");
  if (status == 413) return Error::New("录音过长，请分段录音");
  return Error::New("语音识别失败（状态码 " + std::to_string(status) + "），请稍后再试");
}

Result<json::Value> Transcribe(TabServe& serve, const json::Value& args) {
  const std::string tab_id = VUSK_TRY(StringArg(args, 0, "tab id"));
  const std::string token(TrimSpace(VUSK_TRY(StringArg(args, 1, "request token"))));
  const std::string mime = VUSK_TRY(StringArg(args, 2, "recording type"));
  const std::string encoded = VUSK_TRY(StringArg(args, 3, "recording"));
  if (token.empty()) return Error::New("语音输入未获授权，请重新打开窗口后再试");
  // Checked on the text first, so an oversized recording is never decoded.
  if (encoded.size() > (kMaxPageRecordingBytes + 2) / 3 * 4) return Error::New("录音过长，请分段录音");
  auto audio = store::Base64Decode(encoded);
  if (!audio.ok()) return Error::New("录音内容无效，请重新录音");
  if (audio->empty()) return Error::New("没有录到声音，请重新录音");
  if (audio->size() > kMaxPageRecordingBytes) return Error::New("录音过长，请分段录音");
  SpeechForm form = VUSK_TRY(speechRecordingForm(*audio, mime));

  const TabServeEndpoint child = VUSK_TRY(serve.ensure(tab_id));
  const auto [host, port] = VUSK_TRY(splitLoopbackAddr(child.addr));
  httplib::Client cli(host, port);
  cli.set_connection_timeout(kLoopbackDialTimeout);
  cli.set_read_timeout(kTranscribeTimeout);
  cli.set_write_timeout(kTranscribeTimeout);
  cli.set_follow_location(false);
  cli.set_keep_alive(false);
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/transcriptions";
  req.headers = {{"Cookie", "vusk_token=" + child.token}, {"X-VUSK-ASR-Token", token}, {"Accept", "application/json"},
                 {"Content-Type", form.contentType}};
  req.body = std::move(form.body);
  std::string reply;
  bool too_long = false;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    too_long = reply.size() + n > kTranscriptReplyBytes;
    if (!too_long) reply.append(data, n);
    return !too_long;
  };
  auto got = cli.send(req);
  if (!got || too_long) return Error::New("语音识别没有完成，请稍后再试");
  if (got->status != 200) return TranscriptionFailed(got->status);
  auto parsed = json::Parse(reply);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("text") || !(*parsed)["text"].is_string()) {
    return Error::New("语音识别的结果无法读取，请重新录音");
  }
  return json::Value{{"text", std::string(TrimSpace((*parsed)["text"].get<std::string>()))}};
}

}  // namespace

Result<SpeechForm> speechRecordingForm(const std::string& audio, const std::string& mime_type) {
  const std::string base = ToLowerASCII(std::string(TrimSpace(mime_type.substr(0, mime_type.find(';')))));
  const Format* format = nullptr;
  for (const Format& f : kFormats) {
    if (base == f.mime) format = &f;
  }
  if (format == nullptr) return Error::New("不支持这种录音格式，请更新程序后再试");
  const std::string boundary = "vusk-" + VUSK_TRY(RandomHex(16));
  auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  SpeechForm form;
  form.contentType = "multipart/form-data; boundary=" + boundary;
  form.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + format->file +
              "\"\r\nContent-Type: " + format->mime + "\r\n\r\n";
  form.body += audio;
  form.body += "\r\n" + field("model", "paraformer-zh") + field("language", "zh") + "--" + boundary + "--\r\n";
  return form;
}

void RegisterPageSpeechMethods(BoundMethods& m, TabServe& serve) {
  // (tab id, request token, recording type, base64 recording) -> {text}
  m.Register("TranscribeRecordingForTab",
             [&serve](const json::Value& args) -> Result<json::Value> { return Transcribe(serve, args); });
}

}  // namespace vusk::desktop
