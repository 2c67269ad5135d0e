// Writes one file per valid message into the folder named by its argument: the seeds
// from which the codec fuzzer starts.

#include <cstdio>
#include <string>

#include "lesson/CommandBuilder.h"

namespace {

bool Write(const std::string& folder, const char* name, const MessageWriter& w) {
  const std::string path = folder + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(w.Data(), 1, w.Length(), f) == std::size_t(w.Length());
  // Output is buffered, so a full disk may show up first when the file is closed. The close comes
  // first in the expression so that it happens even after a short write.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // 981 is 1024 minus the 43 bytes an answer needs besides its text, so this seed fills the buffer
  // exactly.
  const std::string longText(981, 'x');
  bool ok = true;
  MessageWriter w[9];
  // A failed build skips its own file, but &= does not short-circuit, so the remaining seeds are
  // still written and the exit code reports the failure.
  ok &= BuildReady(w[0]) && Write(folder, "ready", w[0]);
  ok &= BuildClose(w[1]) && Write(folder, "close", w[1]);
  ok &= BuildAnswer(w[2], 3, "abc") && Write(folder, "answer", w[2]);
  ok &= BuildSuspend(w[3]) && Write(folder, "suspend", w[3]);
  ok &= BuildResume(w[4]) && Write(folder, "resume", w[4]);
  ok &= BuildExercise(w[5], 1, "one", "", -2, "three") && Write(folder, "exercise", w[5]);
  ok &= BuildCheckpoint(w[6], 7) && Write(folder, "checkpoint", w[6]);
  ok &= BuildAnswer(w[7], -1, longText.c_str()) && Write(folder, "answer_full", w[7]);
  ok &= BuildAnswer(w[8], 0, "") && Write(folder, "answer_empty", w[8]);
  return ok ? 0 : 1;
}
