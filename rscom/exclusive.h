// A terminal's exclusive mode (TIOCEXCL) outlives a process that dies
// holding it: on a pseudo-terminal it stays until the far end closes, and
// every later open by an ordinary user is refused. While a device is held,
// the fatal signals the program can catch first release it, then do what
// they did before (the program's own handler, or the default: the process
// still dies of the signal).
#pragma once

namespace rscom {

// `fd` is now held exclusive; installs the handlers.
void holdExclusive(int fd);
// The device is closed or about to be: the handlers no longer touch it.
// Async-signal-safe, any thread.
void forgetExclusive();
// forgetExclusive, and puts back the dispositions found by holdExclusive
// where nobody has changed them since. The caller's thread.
void releaseExclusive();

} // namespace rscom
