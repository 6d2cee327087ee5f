// The main of test programs whose children must meet a user's desktop: each run goes inside a
// private D-Bus session (dbus-run-session) with a gnome-keyring whose login collection is
// unlocked, so the programs under test start the threads that GLib, gdbus and libsecret start
// there. The keyring keeps its files in a temporary folder of its own, removed afterwards.
// Listing the tests needs no bus; without the programs the run is skipped with status 77.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kInside[] = "VUSK_TEST_SESSION_BUS";

// Readiness is an item stored, within a deadline: the daemon owns its bus name a moment after
// it started.
constexpr char kScript[] = R"sh(set -u
t=$(mktemp -d) || exit 1
mkdir -m 700 "$t/run" "$t/home"
printf %s pw | HOME="$t/home" XDG_DATA_HOME="$t/home/.local/share" XDG_RUNTIME_DIR="$t/run" \
  gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
end=$(( $(date +%s) + 30 ))
# Asked before the daemon owns its name, the bus would start another one (with the real home,
# whose keyring is locked): first the name, then an item stored.
until dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames 2>/dev/null |
    grep -q '"org.freedesktop.secrets"'; do
  if [ "$(date +%s)" -ge "$end" ]; then echo "session bus: no secret service on the bus within 30 s" >&2; rm -rf "$t"; exit 1; fi
  sleep 0.05
done
until printf %s x | secret-tool store --label=probe service vusk-test-probe account probe 2>/dev/null; do
  if [ "$(date +%s)" -ge "$end" ]; then echo "session bus: no secret service answered within 30 s" >&2; rm -rf "$t"; exit 1; fi
  sleep 0.1
done
"$@"
rc=$?
rm -rf "$t"
exit $rc
)sh";

bool Installed(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

bool Listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInside) == nullptr && !Listing(argc, argv)) {
    for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
      if (!Installed(tool)) {
        std::printf("skipped: %s is not installed (these tests run on a session bus with a keyring)\n", tool);
        return 77;
      }
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    ::setenv(kInside, "1", 1);
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                               const_cast<char*>("sh"),               const_cast<char*>("-c"),
                               const_cast<char*>(kScript),            const_cast<char*>("sh"),
                               self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::perror("exec dbus-run-session");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
