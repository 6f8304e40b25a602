/*
 * Maps errno values to coarse kind names through a switch. Some values share a name, as EACCES and
 * EPERM do, or ENOSYS and EOPNOTSUPP. Any value that is not listed yields Uncategorized.
 */
#include "base/os_error.hpp"

#include <cerrno>

namespace korvald {

std::string_view os_error_kind(int value) {
  switch (value) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSYS:
    case EOPNOTSUPP: return "Unsupported";
    // Zero, negative numbers and every errno without a case of its own land here.
    default: return "Uncategorized";
  }
}

}  // namespace korvald
