#include "internal/tool/builtin/transcribe.h"

#include <curl/curl.h>
#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/ssrf_guard.h"

namespace vusk::builtin {
namespace {

constexpr auto kTranscribeAudioRequestTimeout = std::chrono::seconds(1500);
constexpr std::string_view kTranscriptionsPath = "/v1/audio/transcriptions";

constexpr std::string_view kDescription =
    "Transcribe an audio file to text using the local ASR (Automatic Speech Recognition) engine. "
    "Supports WAV, MP3, M4A, OGG, and other common formats. Use this to convert voice "
    "recordings, meeting audio, or any speech file into text for further analysis. When an "
    "<audio> attachment provides a file_path, pass that exact path directly; do not use bash or "
    "another file-search tool first.";

constexpr std::string_view kSchema =
    R"json({"type":"object","properties":{"file_path":{"type":"string","description":"Exact path from the audio attachment. Workspace-relative paths such as .vusk/attachments/recording.m4a are supported directly."},"language":{"type":"string","description":"Language hint (default: \"zh\"). Use \"zh\" for Chinese, \"en\" for English, or \"auto\" for auto-detect"}},"required":["file_path"]})json";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string RandomBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// A file name as a quoted header parameter: quotes and backslashes escaped, line breaks
// percent-encoded so they cannot start a header of their own.
std::string QuoteParam(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string BuildForm(const std::string& boundary, const AudioFile& audio,
                      const std::string& language) {
  std::string form;
  form.reserve(audio.bytes.size() + 512);
  form += "--" + boundary + "\r\n";
  form += "Content-Disposition: form-data; name=\"file\"; filename=\"" + QuoteParam(audio.name) +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  form += audio.bytes;
  form += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n";
  form += "paraformer-zh";
  if (language != "auto") {
    form += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n";
    form += language;
  }
  form += "\r\n--" + boundary + "--\r\n";
  return form;
}

bool LoopbackHost(std::string host) {
  if (ToLowerASCII(host) == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ip = ParseIP(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

// The part `what` of `u`, or nullopt when the URL has none.
std::optional<std::string> Part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

class TranscribeAudio final : public tool::Tool {
 public:
  explicit TranscribeAudio(std::string work_dir) : work_dir_(std::move(work_dir)) {}

  std::string Description() const override { return std::string(kDescription); }
  std::string Name() const override { return "transcribe_audio"; }
  bool ReadOnly() const override { return true; }
  bool TalksOutside() const override { return true; }
  std::string Schema() const override { return std::string(kSchema); }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override {
    auto parsed = ParseArgs(args);
    std::string file_path, language;
    Status decoded = parsed.ok() ? ReadString(*parsed, "file_path", file_path)
                                 : Status(parsed.error());
    if (decoded.ok()) decoded = ReadString(*parsed, "language", language);
    if (!decoded.ok()) return Error::Wrap("transcribe_audio: invalid args", decoded.error());
    if (file_path.empty()) return Error::New("transcribe_audio: file_path is required");
    if (language.empty()) language = "zh";

    AudioFile audio = VUSK_TRY(readAudioFile(work_dir_, file_path));
    const std::string boundary = RandomBoundary();
    const std::string form = BuildForm(boundary, audio, language);
    const std::vector<std::string> urls = configuredASRURLs();
    if (urls.empty()) return Error::New("transcribe_audio: ASR engine is unavailable");
    auto client = netclient::NewClientWithSelector(
        nullptr, {.Timeout = std::chrono::duration_cast<netclient::Millis>(
                      kTranscribeAudioRequestTimeout)});
    auto text = transcribeAudioWithEndpoints(
        ctx.ctx, form, "multipart/form-data; boundary=" + boundary, urls, *client);
    if (!text.ok()) return std::move(text).error();
    return std::move(text).value();
  }

 private:
  std::string work_dir_;
};

}  // namespace

std::vector<std::string> configuredASRURLs() {
  std::string raw(TrimSpace(Env("VUSK_ASR_ENDPOINT")));
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  if (raw.empty()) return {};
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
    return {};
  }
  auto scheme = Part(u.get(), CURLUPART_SCHEME);
  auto host = Part(u.get(), CURLUPART_HOST);
  auto port = Part(u.get(), CURLUPART_PORT);  // only a port the address names, 80 included
  auto path = Part(u.get(), CURLUPART_PATH);
  if (!scheme || ToLowerASCII(*scheme) != "http") return {};
  if (Part(u.get(), CURLUPART_USER) || Part(u.get(), CURLUPART_PASSWORD)) return {};
  if (!host || host->empty() || !port || port->empty()) return {};
  if (path && !path->empty() && *path != "/") return {};
  if (Part(u.get(), CURLUPART_QUERY) || Part(u.get(), CURLUPART_FRAGMENT)) return {};
  // Ports the desktop keeps for earlier speech engines and never assigns to its relay.
  if (*port == "8765" || *port == "8766" || *port == "8787") return {};
  if (!LoopbackHost(*host)) return {};
  return {raw + std::string(kTranscriptionsPath)};
}

Result<std::string> transcribeAudioWithEndpoints(const Context& ctx, const std::string& form,
                                                 const std::string& content_type,
                                                 const std::vector<std::string>& urls,
                                                 netclient::HttpClient& client) {
  const std::string token(TrimSpace(Env("VUSK_ASR_REQUEST_TOKEN")));
  std::optional<Error> last;
  for (const std::string& url : urls) {
    netclient::HttpRequest req{.Method = "POST", .URL = url, .Headers = {}, .Body = form};
    req.Headers.emplace_back("Content-Type", content_type);
    if (!token.empty()) req.Headers.emplace_back("X-VUSK-ASR-Token", token);
    // The client does not follow redirects: a 3xx is the answer.
    auto resp = client.Do(ctx, req);
    if (!resp.ok()) {
      last = Error::Wrap("request failed", resp.error());
      continue;
    }
    auto body = netclient::ReadAll(**resp, kMaxASRResponseBytes + 1);
    (*resp)->Close();
    if (!body.ok()) {
      last = Error::Wrap("read response", body.error());
      continue;
    }
    if (body->size() > kMaxASRResponseBytes) {
      last = Error::New("ASR response exceeded the safe size limit");
      continue;
    }
    if ((*resp)->Status() != 200) {
      last = Error::New(fmt::format("ASR returned HTTP {}", (*resp)->Status()));
      continue;
    }
    auto doc = json::Parse(*body, {.allow_duplicate_keys = true});
    if (!doc.ok()) {
      last = Error::Wrap("parse response", doc.error());
      continue;
    }
    std::string text;
    if (doc->is_object()) {
      if (auto s = ReadString(*doc, "text", text); !s.ok()) {
        last = Error::Wrap("parse response", s.error());
        continue;
      }
    } else if (!doc->is_null()) {  // null reads as an answer without text
      last = Error::New("parse response: the answer is not a JSON object");
      continue;
    }
    if (text.empty()) return std::string("(transcription returned empty — the audio may contain no speech)");
    return text;
  }
  if (!last) last = Error::New("no ASR endpoint configured");
  return Error::Wrap("transcribe_audio: ASR engine unreachable", *last);
}

tool::ToolPtr MakeTranscribeAudio(std::string workDir) {
  return std::make_shared<TranscribeAudio>(std::move(workDir));
}

tool::ToolPtr NewTranscribeAudio() { return MakeTranscribeAudio({}); }

tool::ToolPtr BindTranscribeAudio(const Workspace& ws, const std::vector<std::string>&) {
  return MakeTranscribeAudio(ws.Dir);
}

}  // namespace vusk::builtin
