#pragma once

#include <string>

// UTF-8 byte strings inside the library, UTF-16 at the Windows API.
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);
std::string WideToUtf8(const wchar_t* wide);
