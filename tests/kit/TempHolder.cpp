// Holds a temporary file of its own until it is killed: a live writer for the clean-up
// tests, also one started in another PID namespace.
// Usage: kit_temp_holder FOLDER. Creates FOLDER/<TemporaryFileName()>, prints that name
// on a line of its own and waits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kit/FileIo.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kit_temp_holder FOLDER\n");
    return 2;
  }
  const std::string name = kit::TemporaryFileName();
  const int fd = ::open((std::string(argv[1]) + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  ::close(fd);
  std::printf("%s\n", name.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
