#pragma once
// Whether a request's Origin header names a page served from this computer. Browsers send
// Origin with every cross-site POST, so refusing other origins keeps web pages the user visits
// from driving the endpoint.
// Thread: any; pure function.

#include <string_view>

namespace velmora {

// True when `origin` parses as a URL whose host is exactly 127.0.0.1, localhost or ::1 (an IPv6
// literal in brackets has the host ::1). Anything else, "null" and values that are not URLs or
// have no host included, is false.
bool isLoopbackOrigin(std::string_view origin);

}  // namespace velmora
