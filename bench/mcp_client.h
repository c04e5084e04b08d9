#pragma once
// Blocking loopback HTTP clients for the endpoint's load and abuse measurements: one request per
// connection, the way the endpoint works. No Qt, so the client costs the same against every
// server it is compared on.
// Thread: any; every call is independent.

#include <chrono>
#include <string>

namespace velmora::bench {

// Connects to 127.0.0.1:port; -1 on failure.
int connectLoopback(unsigned short port);

// Sends all of `bytes`; false when the connection failed.
bool sendAll(int fd, const std::string& bytes);

// Reads until the server closes; false when it took longer than `limit`.
bool readToClose(int fd, std::string& out, std::chrono::milliseconds limit);

// One whole exchange on a fresh connection; the HTTP status (200, ...) or 0 on failure.
int roundTrip(unsigned short port, const std::string& request, std::chrono::milliseconds limit,
              std::string* answer = nullptr);

std::string postRequest(const std::string& json);
// The same with more header lines, each ending in CR LF.
std::string postRequest(const std::string& json, const std::string& extraHeaders);

}  // namespace velmora::bench
