/*
 * Turns the raw JSON text of a shell call into a BashArgs. The field readers share one contract:
 * an absent or null field leaves the output as it was, so the defaults in the struct stand.
 * DecodeBashArgs runs its checks in sequence, each only while the status is still good, so the
 * caller gets the first error.
 */
#include "internal/tool/builtin/bash_args.h"

#include <cmath>

#include "internal/tool/builtin/args.h"

namespace vusk::builtin {

Status ReadBool(const json::Value& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Error::New("field \"" + std::string(key) + "\" must be a boolean");
  out = it->get<bool>();
  return Ok();
}

Status ReadInteger(const json::Value& obj, std::string_view key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  const std::string bad = "field \"" + std::string(key) + "\" must be an integer";
  if (it->is_number_integer()) {
    // Converting such a value to int64_t would wrap it to a negative number.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Error::New(bad);
    }
    out = it->get<int64_t>();
    return Ok();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // 3.0 is taken as 3 and 3.5 is refused, as is NaN, which never equals itself. The bounds lie
    // just inside the int64_t range (about 9.22e18), so the cast below cannot overflow.
    if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return Error::New(bad);
    out = static_cast<int64_t>(d);
    return Ok();
  }
  return Error::New(bad);
}

Result<BashArgs> DecodeBashArgs(std::string_view raw) {
  auto parsed = ParseArgs(raw);
  if (!parsed.ok()) return InvalidArgs(parsed.error());
  BashArgs args;
  Status st = ReadString(*parsed, "command", args.command);
  // The shell would get the text only up to the NUL and run that part as if it were all.
  if (st.ok() && args.command.find('\0') != std::string::npos) {
    st = Error::New("field \"command\" holds a NUL byte, which a command line cannot carry");
  }
  if (st.ok()) st = ReadBool(*parsed, "run_in_background", args.run_in_background);
  if (st.ok()) {
    st = ReadBool(*parsed, "preserve_background_processes", args.preserve_background_processes);
  }
  if (!st.ok()) return InvalidArgs(st.error());
  return args;
}

}  // namespace vusk::builtin
