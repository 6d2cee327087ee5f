/*
 * Builds the login page as one string from a fixed HTML text, with an error box put in when there
 * is a message to show. The styles are inline and there is no script, so the page needs no second
 * request to display.
 */
#include <string>
#include <string_view>

#include "internal/serve/auth_gate.h"
#include "internal/serve/request_util.h"

namespace vusk::serve {
namespace {

// The form posts the field `password` to /login. The ERROR comment marks where LoginPage puts the
// message and must stay identical to its kMarker; left in place, a browser does not show it.
constexpr std::string_view kLoginHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VUSK — Login</title>
<style>
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #1a1a2e; color: #e0e0e0;
         font-family: -apple-system, "Segoe UI", "PingFang SC", "Noto Sans CJK SC", sans-serif; }
  .card { background: #16213e; border: 1px solid #0f3460; border-radius: 12px; padding: 32px;
          width: 100%; max-width: 360px; }
  h1 { color: #e94560; margin: 0 0 8px; font-size: 28px; }
  p { margin: 0 0 20px; color: #a0a0b0; }
  label { display: block; margin-bottom: 6px; }
  input { width: 100%; padding: 10px; border-radius: 6px; border: 1px solid #0f3460;
          background: #1a1a2e; color: #e0e0e0; font-size: 16px; }
  input:focus { outline: none; border-color: #e94560; }
  button { margin-top: 16px; width: 100%; padding: 10px; border: 0; border-radius: 6px;
           background: #e94560; color: #fff; font-size: 16px; cursor: pointer; }
  button:hover { background: #d63851; }
  .error { border: 1px solid #e94560; color: #e94560; background: rgba(233, 69, 96, 0.1);
           border-radius: 6px; padding: 8px 12px; margin-bottom: 16px; }
</style>
</head>
<body>
<div class="card">
<h1>VUSK</h1>
<p>Enter the password to continue</p>
<!--ERROR-->
<form method="post" action="/login">
<label for="password">Password</label>
<input type="password" id="password" name="password" autofocus autocomplete="current-password" placeholder="••••••••">
<button type="submit">Sign in</button>
</form>
</div>
</body>
</html>
)html";

}  // namespace

std::string LoginPage(std::string_view error) {
  std::string page(kLoginHTML);
  if (!error.empty()) {
    constexpr std::string_view kMarker = "<!--ERROR-->";
    // If the marker were not found, replace would get npos as its position and throw
    // std::out_of_range. The message goes through HtmlEscape because it lands inside markup.
    page.replace(page.find(kMarker), kMarker.size(), "<div class=\"error\">" + HtmlEscape(error) + "</div>");
  }
  return page;
}

}  // namespace vusk::serve
