// The memory package's loaded set behind the controller's MemorySet port.
#include "internal/control/ports.h"
#include "internal/memory/memory.h"
#include "internal/memory/store.h"

namespace vusk::control {
namespace {

class LoadedMemory : public MemorySet {
 public:
  explicit LoadedMemory(std::shared_ptr<const memory::Set> set) : set_(std::move(set)) {}

  std::string DocPath(std::string_view scope) const override { return memory::DocPath(set_.get(), scope); }
  Status AppendDoc(const std::string& path, const std::string& note) override {
    return memory::AppendDoc(path, note);
  }
  // The underlying write yields only a status, so on success the caller's own path is handed back
  // as the result.
  Result<std::string> WriteDoc(const std::string& path, const std::string& text) override {
    VUSK_TRY(memory::WriteDoc(set_.get(), path, text));
    return path;
  }
  Result<std::string> Save(const Memory& m) override {
    return set_->Store.Save(memory::Memory{m.Name, m.Title, m.Description, m.Type, m.Body});
  }
  Result<std::string> Archive(const std::string& name) override { return set_->Store.Archive(name); }
  // Loads anew from the same two directories and returns a separate port. This object keeps its
  // old set, so callers must switch to the returned one to see changes on disk.
  std::shared_ptr<MemorySet> Reload() const override {
    return std::make_shared<LoadedMemory>(memory::Load(memory::Options{set_->CWD, set_->UserDir}));
  }

 private:
  std::shared_ptr<const memory::Set> set_;
};

}  // namespace

std::shared_ptr<MemorySet> MemoryOf(std::shared_ptr<const memory::Set> set) {
  // No set means no port. This check lets the methods of LoadedMemory use set_ without testing it
  // for null.
  if (!set) return nullptr;
  return std::make_shared<LoadedMemory>(std::move(set));
}

}  // namespace vusk::control
