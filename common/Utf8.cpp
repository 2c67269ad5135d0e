/*
 * Converts between UTF-8 and UTF-16 by calling the Windows converter twice, first to measure, then
 * to fill. Empty or null input, or a failed measurement, gives an empty string.
 */
#include "common/Utf8.h"

#include <windows.h>

std::wstring Utf8ToWide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  // Passing the size instead of -1 keeps embedded nulls and leaves the terminator out of n.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &out[0], n);
  return out;
}

std::string WideToUtf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string WideToUtf8(const wchar_t* wide) {
  return wide ? WideToUtf8(std::wstring(wide)) : std::string();
}
