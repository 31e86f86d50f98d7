#pragma once
// Who holds a UDP port we could not bind: the socket's user and inode come
// from /proc/net/udp, the process from the descriptors that lead to that
// socket, and a manager's folder from its open lock file (or, where its
// descriptors are another user's to read, from its command line).
#include <cstdint>
#include <string>

// "the vsp-manager of /var/lib/vsp-manager (user root, pid 812)", "nc (user
// ann, pid 90)", "a socket of user root"; empty when nobody is found.
std::string udpPortHolder(uint16_t port);
