#pragma once

#include <cstdio>

// Writes the trace of one received message to out: the two header lines and one line
// per readable integer (length 4) or string item. Bytes that are not a command give no
// line at all.
void WriteMessageTrace(std::FILE* out, const char* data, int length);
