// The reason phrases of the HTTP statuses the program meets, for error texts such as
// "GET https://…: 502 Bad Gateway" (a status line is what a person recognises).
#pragma once

#include <string>
#include <string_view>

namespace vusk::netclient {

// "Bad Gateway" for 502; empty for a status without a phrase here.
std::string_view ReasonPhrase(int status);
// "502 Bad Gateway"; the number alone when there is no phrase.
std::string StatusLine(int status);

}  // namespace vusk::netclient
