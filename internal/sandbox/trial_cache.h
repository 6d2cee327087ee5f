// The outcome of the trial sandbox kept across runs of the program (private to the sandbox
// package). A trial costs as much as a command, and each run of the program made one. Only a
// success is kept, under a key of everything it depends on: the runner's file (its change time
// included), the kernel's boot, the user, the namespaces the program runs in, the kernel's
// settings for user namespaces and the options the sandbox is built of (the folders a trial
// binds are the home's and do not decide whether the runner can enforce them). A kept success
// that no longer holds does not weaken anything: every command still runs inside the runner,
// and fails when the runner cannot start.
#pragma once

#include <string>
#include <vector>

namespace vusk::sandbox::trial {

// The key for a trial with `argv`; "" when part of it cannot be read (nothing is kept then). What
// the key takes of the host is read once per process.
std::string Key(const std::vector<std::string>& argv);
// The same with the runner's file and the kernel's boot identity read from the given places.
std::string KeyWith(const std::vector<std::string>& argv, const std::string& runner,
                    const std::string& boot_id_file);
// Whether a success was kept under `key` in `file`.
bool Kept(const std::string& file, const std::string& key);
// Keeps a success under `key` in `file` (best effort).
void Keep(const std::string& file, const std::string& key);
// Where: in the product's cache folder, which sandboxed commands see read-only; the folder is
// made when missing, before the trial's arguments are taken (they name it); "" without one.
std::string File();

}  // namespace vusk::sandbox::trial
