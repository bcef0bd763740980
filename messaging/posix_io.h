#pragma once

#include <string>

// Small POSIX helpers shared by the channels; internal to the framework.
namespace vantor {

// The system's text for an errno value; safe on any thread.
std::string ErrnoText(int error);

// Logs "Socket error <errno>: <text>", the line of every failed channel write.
void LogSocketError(int error);

// write(2) that cannot raise SIGPIPE in the process when the reader has gone:
// the signal is blocked in the calling thread around the write and a SIGPIPE
// raised by it is consumed before the mask is restored. The host's own
// handlers and any SIGPIPE already pending are left alone.
int WriteWithoutSigpipe(int fd, void* data, unsigned size);

}  // namespace vantor
