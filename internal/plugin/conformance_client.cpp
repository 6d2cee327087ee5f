// The client the conformance package's client scenarios run: it connects to the server address
// given as its last argument, lists the tools and calls each once (add_numbers with numbers,
// the others without arguments), printing what each call gave.
#include <cstdio>
#include <string>

#include "internal/plugin/client.h"

int main(int argc, char** argv) {
  using namespace vusk;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <server-url>\n", argv[0]);
    return 2;
  }
  plugin::Spec spec;
  spec.Name = "conformance";
  spec.Type = "http";
  spec.URL = argv[argc - 1];
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto client = plugin::Client::Start(ctx, ctx, spec);
  if (!client.ok()) {
    std::fprintf(stderr, "start: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto tools = (*client)->ListTools(ctx);
  if (!tools.ok()) {
    std::fprintf(stderr, "list: %s\n", tools.error().Text().c_str());
    return 1;
  }
  for (const auto& t : *tools) {
    const std::string args = t.raw_name == "add_numbers" ? R"({"a":5,"b":3})" : "{}";
    std::string text;
    auto out = (*client)->CallTool(ctx, t.raw_name, args, &text);
    std::printf("%s: %s\n", t.raw_name.c_str(), out.ok() ? out->c_str() : out.error().Text().c_str());
  }
  (*client)->Close();
  cancel();
  return 0;
}
