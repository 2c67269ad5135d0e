#pragma once

#include <cstdint>
#include <string>

// One synchronous HTTPS POST to port 443 of host, through WinHTTP. The body goes out
// unchanged, with no headers of our own. Gives the HTTP status, 0 when none came back;
// when response is given it receives the reply text (each chunk up to its first NUL).
uint32_t httpsPostRequest(std::wstring host, std::wstring path, const void* body,
                          uint32_t length, std::string* response);

// The reply text whatever the status; empty when the request failed.
std::string httpsPostText(std::wstring host, std::wstring path, const void* body,
                          uint32_t length);

// True for status 200 only.
bool httpsPostSucceeded(std::wstring host, std::wstring path, const void* body,
                        uint32_t length);

// For the library's stop: the request in flight, once back from its blocked call, ends
// without reading or reporting anything more, and every later request fails at once.
void httpsAbortAll();
