// Private to the long-running servers: taking over the listening socket that a service manager
// created and passed when it started the process (descriptor 3, announced by LISTEN_PID and
// LISTEN_FDS).
#ifndef AXO_MODULE_MODULE_ACTIVATION_H
#define AXO_MODULE_MODULE_ACTIVATION_H

namespace axo::module {

constexpr int kActivatedFd = 3;
constexpr int kNotActivated = -1;
constexpr int kActivationUnusable = -2;

// The socket passed to this process: kActivatedFd when LISTEN_PID names this process, LISTEN_FDS
// is 1 and descriptor 3 is a socket of `domain` and `type` (for a stream, one that listens); it is
// made close-on-exec. kNotActivated when LISTEN_PID is unset or names another process: the
// server creates its own socket. kActivationUnusable, reported, when the variables name this
// process but do not pass exactly one such socket. Whenever they name this process they are
// removed from the environment, so that programs the module starts do not take them for theirs.
// `kind` describes the socket wanted, for the report ("a listening UNIX-domain stream socket").
// A `domain` of AF_UNSPEC takes an IPv4 or an IPv6 socket.
[[nodiscard]] int activated_socket(int domain, int type, const char* kind) noexcept;

}  // namespace axo::module

#endif
