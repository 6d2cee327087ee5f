// The editor connection's two hot paths: streaming many small updates out, and reading one line
// at the size cap (which must stay linear: no re-scan of the growing line).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "internal/acp/conn.h"
#include "internal/acp/line_reader.h"
#include "internal/acp/update_sink.h"

namespace {

// Times both directions of an editor connection with no editor present. Outgoing events pass
// through a sink and a connection into a pipe that a thread empties; the incoming line is built in
// memory and handed to the reader by a callback.
void BM_MessageChunkNotifications(benchmark::State& state) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  // A pipe buffers little, so without this thread the writes would soon block. Its loop ends when
  // read returns 0, which happens once the write end is closed.
  std::thread drain([fd = out[0]] {
    char buf[1 << 16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  {
    // The enclosing block destroys the sink and the connection before their output descriptor is
    // closed.
    vusk::acp::Conn conn(in[0], out[1]);
    vusk::acp::UpdateSink sink(conn, "0f8c2a4e-1b2c-4d3e-8f00-123456789abc");
    const vusk::event::Event chunk{.Kind = vusk::event::Kind::Text, .Text = "依据《民法典》第五百七十七条，"};
    for (auto _ : state) {
      for (int i = 0; i < 100000; ++i) sink.Emit(chunk);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
  }
  ::close(out[1]);
  // Joining before the close above would wait forever, as the drain would never see the end of the
  // pipe.
  drain.join();
  for (int fd : {out[0], in[0], in[1]}) ::close(fd);
}
BENCHMARK(BM_MessageChunkNotifications)->Unit(benchmark::kMillisecond);

void BM_ReadLineAtTheCap(benchmark::State& state) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":")";
  // The 3 leaves room for the closing quote, the brace and the newline, so the finished line is
  // exactly kMaxMessageBytes long.
  line.append(vusk::acp::kMaxMessageBytes - line.size() - 3, 'x');
  line += "\"}\n";
  for (auto _ : state) {
    size_t off = 0;
    // Each call copies what fits and advances off; once the line is used up it returns 0. Both off
    // and the reader start afresh in each iteration.
    vusk::acp::LineReader reader([&](char* buf, size_t n) -> vusk::Result<size_t> {
      const size_t k = std::min(n, line.size() - off);
      std::memcpy(buf, line.data() + off, k);
      off += k;
      return k;
    }, vusk::acp::kMaxMessageBytes);
    auto got = reader.Next();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ReadLineAtTheCap)->Unit(benchmark::kMillisecond);

}  // namespace
