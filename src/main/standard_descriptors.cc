// Standard input, output and error that the host left closed are opened on
// /dev/null before anything else in the process runs. Otherwise the next
// descriptor opened takes the free number: gRPC's static initialisers open an
// eventfd before main, and with descriptor 0 closed the control loop would
// read gRPC's wake-ups as the host's lines (and log lines would go into it
// with 1 closed).
//
// Runs from the executable's .preinit_array, which the dynamic loader calls
// before the initialisers of every shared library (gRPC's among them) and
// before the executable's own constructors. Only system calls here: nothing
// else of the process is set up yet. Link this object into each executable
// that runs the agent process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

void open_closed_standard_descriptors(int, char**, char**) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd`, as the ones below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return;  // no /dev/null: nothing better to point them at
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// The loader passes argc, argv and envp to each entry.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*open_standard_descriptors_first)(int, char**, char**) = &open_closed_standard_descriptors;

}  // namespace
