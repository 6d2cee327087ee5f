// The one-shot model warm-up: when the model cache lacks the engine's two models, a private
// engine instance on a port of its own transcribes 0.2 s of silence, which makes the engine
// fetch its models before the user's first dictation needs them.
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>

#include "desktop/speech/asr_warmup.h"
#include "desktop/speech/speech.h"
#include "internal/base/log.h"
#include "internal/base/random.h"

namespace vusk::desktop {

namespace {

using namespace std::chrono_literals;

// The client applies this to each wait for data, not to the whole exchange: an engine that fetches
// its models before it answers may stay silent for up to 30 minutes.
constexpr auto kTranscriptionTimeout = 1800s;
constexpr std::string_view kModelName = "paraformer-zh";
const char* const kRequiredModels[] = {
    "speech_seaco_paraformer_large_asr_nat-zh-cn-16k-common-vocab8404-pytorch",
    "speech_fsmn_vad_zh-cn-16k-common-pytorch",
};

constexpr std::string_view kNotStarted = "语音模型下载未能启动，将在首次使用语音时自动重试。";

// Least significant byte first, as RIFF wants it, whatever the host's byte order: 16000 is 0x3E80
// and goes out as 80 3E 00 00.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// stat() follows links, so a model.pt that links to a file elsewhere counts, while a dangling link
// counts as missing.
bool modelFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// An empty MODELSCOPE_CACHE counts as unset. A relative HOME is ignored, as it would make the
// cache depend on the current folder.
std::string asrModelCache() {
  if (const char* cache = std::getenv("MODELSCOPE_CACHE"); cache != nullptr && *cache != '\0') return cache;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home) + "/.cache/modelscope";
  return "";
}

bool asrModelsPresent() {
  const std::string cache = asrModelCache();
  if (cache.empty()) return false;
  for (const char* model : kRequiredModels) {
    // Both layouts are tried for each model, so the two models need not sit in the same one.
    if (!modelFile(cache + "/hub/models/iic/" + model + "/model.pt") && !modelFile(cache + "/hub/iic/" + model + "/model.pt")) {
      return false;
    }
  }
  return true;
}

// RIFF and WAVE take 12 bytes, the fmt chunk 24, LIST 8 + 26, the data header 8 and the samples
// 3200 * 2: 6,478 in all. Each chunk's length is even, so no padding byte is needed.
std::string asrWarmupWAV() {
  constexpr uint32_t kSamples = 3200;
  // The explicit lengths keep the NUL bytes, at which a plain C string would end. 0x0e is 14, the
  // 13 characters of the text and its NUL.
  static const std::string kInfo = std::string("INFO") + "ISFT" + std::string("\x0e\x00\x00\x00", 4) +
                                   std::string("Lavf58.76.100\0", 14);
  std::string wav = "RIFF";
  put32(wav, 0);  // filled below
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);          // PCM
  put16(wav, 1);          // one channel
  put32(wav, 16000);      // samples per second
  put32(wav, 16000 * 2);  // bytes per second
  put16(wav, 2);          // bytes per frame
  put16(wav, 16);         // bits per sample
  wav += "LIST";
  put32(wav, static_cast<uint32_t>(kInfo.size()));
  wav += kInfo;
  wav += "data";
  put32(wav, kSamples * 2);
  wav.append(kSamples * 2, '\0');
  // The RIFF size leaves out its own 8-byte header: 6478 - 8 = 6470, or 0x1946, goes over bytes 4
  // to 7 as 46 19 00 00.
  const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
  return wav;
}

void Speech::maybeWarmupASRModels() {
  if (asrModelsPresent()) return;
  auto exe = resolveASREnginePath();
  if (!exe.ok()) {
    log::Warn("desktop", "asr-warmup: engine not found, skipping model pre-download", {{"err", exe.error().Text()}});
    return;
  }
  // The path is copied because exe ends with this method; the task may use this because ~Speech
  // joins it.
  startTask("runASRWarmup", [this, path = *exe] {
    // A fault ends the warm-up quietly: the engine fetches its models on first use anyway.
    try {
      runASRWarmup(path);
    } catch (const std::exception& e) {
      log::Warn("desktop", "asr-warmup: aborted", {{"err", e.what()}});
    } catch (...) {
      log::Warn("desktop", "asr-warmup: aborted");
    }
  });
}

// Blocks its task's thread until the answer is in. The instance is not stored in engine_, so
// asrEngineEndpoint() does not offer it and the relay forwards nothing to it.
void Speech::runASRWarmup(const std::string& executable) {
  emitASRWarmup("downloading", "正在从网络下载语音识别模型（首次启动，约 2GB，完成前语音输入暂不可用）…");
  log::Info("desktop", "asr-warmup: starting one-shot model download");
  auto port = freeASRPort();
  if (!port.ok()) {
    log::Warn("desktop", "asr-warmup: failed to allocate loopback endpoint", {{"err", port.error().Text()}});
    emitASRWarmup("error", std::string(kNotStarted));
    return;
  }
  auto started = startASREngine(executable, *port);
  if (!started.ok()) {
    log::Warn("desktop", "asr-warmup: failed to start engine", {{"err", started.error().Text()}});
    emitASRWarmup("error", std::string(kNotStarted));
    return;
  }
  std::shared_ptr<AsrEngineProc> instance = *started;
  {
    // Listed so that ~Speech can kill the instance while this thread is blocked in send(), rather
    // than wait out the long timeout.
    std::lock_guard lock(warmups_mu_);
    warmups_.push_back(instance);
  }
  // On every way out the instance is killed and reaped, and forgotten.
  struct Done {
    Speech* self;
    std::shared_ptr<AsrEngineProc> p;
    ~Done() {
      // Killed first, or the wait would last as long as the engine runs. The lock is taken only
      // after the wait, so ~Speech can have it meanwhile.
      p->kill();
      p->waitExited();
      std::lock_guard lock(self->warmups_mu_);
      std::erase(self->warmups_, p);
    }
  } done{this, instance};

  bool healthy = false;
  // A cancel seen here leaves healthy false, so the method returns below and done ends the
  // instance.
  for (int i = 0; i < options_.warmupHealthAttempts && !tasks_ctx_.Done(); ++i) {
    if (asrEngineHealthyAt(instance->address())) {
      healthy = true;
      break;
    }
    (void)tasks_ctx_.WaitFor(options_.healthPause);
  }
  if (!healthy) {
    log::Warn("desktop", "asr-warmup: engine never became healthy");
    emitASRWarmup("error", std::string(kNotStarted));
    return;
  }
  httplib::Client cli("127.0.0.1", instance->port());
  cli.set_connection_timeout(kASRHealthTimeout);
  cli.set_read_timeout(kTranscriptionTimeout);
  cli.set_write_timeout(kTranscriptionTimeout);
  cli.set_keep_alive(false);
  cli.set_follow_location(false);
  // A boundary only has to be absent from the parts, and their content is fixed here, so a
  // constant will do when RandomHex fails.
  const std::string boundary = "vusk-" + RandomHex(16).value_or("5d6c1a2e9f804b37");
  std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"warmup.wav\"\r\n" +
                     "Content-Type: audio/wav\r\n\r\n" + asrWarmupWAV() + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + std::string(kModelName) + "\r\n--" +
                     boundary + "--\r\n";
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/audio/transcriptions";
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = std::move(form);
  // Only the end of the answer matters, not what it holds.
  req.content_receiver = [](const char*, size_t, uint64_t, uint64_t) { return true; };
  auto res = cli.send(req);
  // Only a failed exchange ends here. The answer's status is not looked at: the cache, checked
  // again below, decides whether the models arrived.
  if (!res) {
    log::Warn("desktop", "asr-warmup: transcription request failed", {{"err", httplib::to_string(res.error())}});
    emitASRWarmup("error", "语音模型下载中断，将在首次使用语音时自动重试。");
    return;
  }
  if (asrModelsPresent()) {
    log::Info("desktop", "asr-warmup: models downloaded and cached");
    emitASRWarmup("done", "语音识别模型已就绪。");
  } else {
    log::Warn("desktop", "asr-warmup: request returned but models still missing");
    emitASRWarmup("error", "语音模型尚未完整下载，将在首次使用语音时自动重试。");
  }
}

void Speech::emitASRWarmup(const std::string& state, const std::string& message) {
  if (options_.emit) options_.emit("asr:warmup", {{"state", state}, {"message", message}});
}

}  // namespace vusk::desktop
