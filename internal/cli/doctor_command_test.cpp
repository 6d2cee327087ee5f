// `vusk doctor` against a temporary home and a workspace whose files it did not write.
#include "internal/cli/doctor_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace vusk::cli {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

// A checked-out folder's name and its project file's model carry escape sequences: the report
// shows them as text, so the folder cannot retitle the window or set the clipboard of whoever
// runs the doctor in it.
TEST(DoctorCommand, ProjectTextCannotDriveTheTerminal) {
  TempDir home, work;
  EnvOverride home_env{"HOME", home.path().string()};
  EnvOverride brimlow_home{"BRIMLOW_HOME", std::nullopt};
  EnvOverride xdg{"XDG_CONFIG_HOME", std::nullopt};
  fs::create_directories(home / ".vusk");
  const fs::path folder = work / "case\x1b]0;owned\x07";
  fs::create_directories(folder);
  work.Write(fs::relative(folder / "vusk.toml", work.path()).string(),
             "default_model = \"m\\u001b]52;c;ZXZpbA==\\u0007\"\n");
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(folder);
  CommandOutput io{std::tmpfile(), std::tmpfile()};
  const int code = doctorCommand({}, "v1.0.0", io);
  fs::current_path(saved_cwd);
  const std::string out = testing::ReadAndClose(io.out), err = testing::ReadAndClose(io.err);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_NE(out.find("  model        m^[]52;c;ZXZpbA==^G\n"), std::string::npos) << out;
  EXPECT_NE(out.find("case^[]0;owned^G\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vusk::cli
