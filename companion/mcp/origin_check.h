#pragma once
// Whether a request's Origin header names a page served from this computer. Browsers send
// Origin with every cross-site POST, so refusing other origins keeps web pages the user visits
// from driving the endpoint.
// Thread: any; pure function.

#include <cstdint>
#include <string_view>

namespace velmora {

// True when `origin` parses as a URL whose host is exactly 127.0.0.1, localhost or ::1 (an IPv6
// literal in brackets has the host ::1). Anything else, "null" and values that are not URLs or
// have no host included, is false.
bool isLoopbackOrigin(std::string_view origin);

// True when a Host header names this endpoint by a loopback name: 127.0.0.1, localhost (any
// letter case) or [::1], alone or with `port`. A page that got its own domain name to resolve
// to 127.0.0.1 (DNS rebinding) sends its own name here and is refused.
bool isLoopbackHost(std::string_view host, std::uint16_t port);

// True when a Content-Type header names JSON: the media type application/json (any letter
// case, spaces and tabs around it), with or without parameters such as "; charset=utf-8".
// Browsers send a cross-site POST of text/plain, a form or a typeless body without asking
// first; one of application/json needs their preflight, which the endpoint never grants.
bool isJsonContentType(std::string_view value);

}  // namespace velmora
