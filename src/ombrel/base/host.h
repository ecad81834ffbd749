#pragma once
// What a host name or address in a URL or a listening option means for who can reach it.
#include <string_view>

namespace ombrel::net {

// True only for hosts that nothing but this machine can reach: an IPv4 address in 127.0.0.0/8
// (dotted quad), the IPv6 loopback ::1 in any spelling or as a mapped IPv4 loopback, and
// "localhost". Names that merely start like one ("127.evil.example", "localhost.example") are
// ordinary names that DNS may send anywhere.
bool is_loopback_host(std::string_view host);

}  // namespace ombrel::net
