/*
 * Explains why a listener cannot be opened by trying the bind on a separate probe socket and
 * turning the first failing step into text. One overload probes all interfaces, the other resolves
 * a given host first and hands the all-interfaces case to the former. The probe never listens, and
 * its answer holds only for the moment of the call.
 */
#include "util/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file_descriptor.h"
#include "util/format.h"
#include "util/os_error.h"

namespace tarnwick {

void setExclusiveListenOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

std::string listenErrorText(int port) {
  std::string prefix = sprintf("listen tcp :%d: ", port);
  // Checked before the cast to uint16_t below, which would turn 70000 into 4464 and probe the
  // wrong port.
  if (port < 0 || port > 65535) return prefix + sprintf("address %d: invalid port", port);
  FileDescriptor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool v6 = fd.valid();
  // Where IPv6 sockets are unavailable the probe falls back to IPv4.
  if (!v6) fd = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return prefix + "socket: " + errnoText(errno);
  // The same option as in setExclusiveListenOptions, so the probe meets the same address-reuse
  // rules as the listener.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    // With V6ONLY off the socket covers IPv4 as well, so a port taken there is noticed too.
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return prefix + "bind: " + errnoText(errno);
  return "";
}

std::string listenAddressText(const std::string& host, int port) {
  if (host.empty() || host == "0.0.0.0") return sprintf(":%d", port);
  // A colon marks an IPv6 address: "::1" and 9099 give "[::1]:9099".
  if (host.find(':') != std::string::npos) return sprintf("[%s]:%d", host, port);
  return sprintf("%s:%d", host, port);
}

std::string listenErrorText(const std::string& host, int port) {
  if (host.empty() || host == "0.0.0.0") return listenErrorText(port);
  std::string prefix = sprintf("listen tcp %s: ", listenAddressText(host, port));
  if (port < 0 || port > 65535) return prefix + sprintf("address %d: invalid port", port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return prefix + "lookup " + host + ": " + ::gai_strerror(rc);
  }
  // The probe uses the first address the lookup returned.
  FileDescriptor fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    // errno is saved first because freeaddrinfo may change it.
    int err = errno;
    ::freeaddrinfo(found);
    return prefix + "socket: " + errnoText(err);
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd.get(), found->ai_addr, found->ai_addrlen);
  int err = errno;
  ::freeaddrinfo(found);
  if (rc != 0) return prefix + "bind: " + errnoText(err);
  return "";
}

}  // namespace tarnwick
