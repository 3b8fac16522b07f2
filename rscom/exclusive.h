// A terminal's exclusive mode (TIOCEXCL) outlives a process that dies
// holding it: on a pseudo-terminal it stays until the far end closes, and
// every later open by an ordinary user is refused. While a device is held,
// the fatal signals the program can catch first release it, then do what
// they did before (the program's own handler, or the default: the process
// still dies of the signal); after a handler of the program's that returns,
// the hold is taken again if the descriptor is still the port's. SIGPIPE and
// SIGXFSZ are left to the program (see exclusive.cpp): one that dies of them
// leaves a pseudo-terminal exclusive, as SIGKILL does.
#pragma once

namespace rscom {

// `fd` is now held exclusive; installs the handlers.
void holdExclusive(int fd);
// The device is closed or about to be: the handlers no longer touch it. Any
// thread; returns once no handler on another thread is in an ioctl on the
// descriptor (microseconds), so the caller may close it then.
void forgetExclusive();
// forgetExclusive, and puts back the dispositions found by holdExclusive
// where nobody has changed them since. The caller's thread.
void releaseExclusive();

} // namespace rscom
