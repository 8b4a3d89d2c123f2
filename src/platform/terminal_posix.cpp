/*
 * Asks on /dev/tty, so that redirected standard streams do not matter, and reads the line byte by
 * byte while echo is off.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_descriptor.h"
#include "platform/terminal.h"

int Ask_At_Terminal(const char* prompt, size_t max, std::string& answer) {
  File_Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.Valid()) return -1;
  struct termios saved {};
  const bool is_terminal = tcgetattr(tty.Get(), &saved) == 0;
  if (is_terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops what was typed before the prompt, so that it is not taken for the
    // answer.
    tcsetattr(tty.Get(), TCSAFLUSH, &quiet);
  }
  if (write(tty.Get(), prompt, std::strlen(prompt)) < 0) return -1;
  answer.clear();
  char c = 0;
  ssize_t got = 0;
  while ((got = read(tty.Get(), &c, 1)) == 1 || (got < 0 && errno == EINTR)) {
    if (got != 1) continue;
    if (c == '\n' || c == '\r') break;
    // Characters past `max` are still read, so that they do not stay behind as input for the next
    // reader.
    if (answer.size() < max) answer += c;
  }
  if (is_terminal) tcsetattr(tty.Get(), TCSAFLUSH, &saved);
  if (write(tty.Get(), "\n", 1) < 0) return -1;
  return 0;
}
