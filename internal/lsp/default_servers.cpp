/*
 * Supplies the built-in table of language servers and lays the user's configuration over it.
 * DefaultSpecs builds the rows by key, and MergeSpecs replaces the fields an entry sets, adds rows
 * for new keys and fills in missing language ids. Both return maps by value, so a caller may
 * change its copy freely.
 */
#include <utility>

#include "internal/lsp/lsp.h"

namespace vusk::lsp {

std::map<std::string, ServerSpec> DefaultSpecs() {
  // Rows are filled by position, so their values must follow the field order of ServerSpec. The
  // key and the language id can differ: "bash" has the id "shellscript".
  return {
      {"go", {"gopls", {}, {}, "go", {".go"}, "go install golang.org/x/tools/gopls@latest"}},
      {"rust",
       {"rust-analyzer", {}, {}, "rust", {".rs"}, "rustup component add rust-analyzer"}},
      {"typescript",
       {"typescript-language-server",
        {"--stdio"},
        {},
        "typescript",
        {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"},
        "npm i -g typescript-language-server typescript"}},
      {"python",
       {"pyright-langserver", {"--stdio"}, {}, "python", {".py", ".pyi"}, "npm i -g pyright"}},
      {"cpp",
       {"clangd",
        {},
        {},
        "cpp",
        {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"},
        "install clangd (LLVM): apt install clangd / brew install llvm / scoop install llvm"}},
      {"csharp",
       {"csharp-ls", {}, {}, "csharp", {".cs"}, "dotnet tool install --global csharp-ls"}},
      {"java",
       {"jdtls",
        {},
        {},
        "java",
        {".java"},
        "install eclipse.jdt.ls (jdtls): brew install jdtls / from the JDT-LS releases"}},
      {"ruby", {"ruby-lsp", {}, {}, "ruby", {".rb"}, "gem install ruby-lsp"}},
      {"php", {"intelephense", {"--stdio"}, {}, "php", {".php"}, "npm i -g intelephense"}},
      {"lua",
       {"lua-language-server",
        {},
        {},
        "lua",
        {".lua"},
        "install lua-language-server: brew install lua-language-server / scoop install "
        "lua-language-server"}},
      {"bash",
       {"bash-language-server",
        {"start"},
        {},
        "shellscript",
        {".sh", ".bash"},
        "npm i -g bash-language-server"}},
      {"zig", {"zls", {}, {}, "zig", {".zig"}, "install zls (ziglang/zls) matching your zig version"}},
      {"kotlin",
       {"kotlin-language-server",
        {},
        {},
        "kotlin",
        {".kt", ".kts"},
        "install kotlin-language-server: brew install kotlin-language-server"}},
      {"swift",
       {"sourcekit-lsp",
        {},
        {},
        "swift",
        {".swift"},
        "ships with the Swift toolchain (https://www.swift.org/download/)"}},
      {"haskell",
       {"haskell-language-server-wrapper",
        {"--lsp"},
        {},
        "haskell",
        {".hs"},
        "install via ghcup: ghcup install hls"}},
  };
}

// An empty field means "not set", so an entry cannot blank out a built-in value. An entry "python"
// with nothing but Args keeps the command pyright-langserver and its extensions.
std::map<std::string, ServerSpec> MergeSpecs(
    std::map<std::string, ServerSpec> base,
    const std::map<std::string, config::LSPServer>& servers) {
  for (const auto& [key, entry] : servers) {
    ServerSpec& spec = base[key];  // a new key starts from nothing
    if (!entry.Command.empty()) spec.Command = entry.Command;
    if (!entry.LanguageID.empty()) spec.LanguageID = entry.LanguageID;
    if (!entry.InstallHint.empty()) spec.InstallHint = entry.InstallHint;
    // The list is replaced and not extended: an entry for "bash" that adds an argument must repeat
    // "start".
    if (!entry.Args.empty()) spec.Args = entry.Args;
    // Replaced whole as well, so variables of the base row that the entry does not name are gone.
    if (!entry.Env.empty()) spec.Env = std::map<std::string, std::string>(entry.Env.begin(),
                                                                          entry.Env.end());
    if (!entry.Extensions.empty()) spec.Extensions = entry.Extensions;
  }
  // Runs after the merge, so an id from either side wins over the key. A new key "elixir" without
  // an id gets "elixir", while "bash" keeps "shellscript".
  for (auto& [key, spec] : base) {
    if (spec.LanguageID.empty()) spec.LanguageID = key;
  }
  return base;
}

}  // namespace vusk::lsp
