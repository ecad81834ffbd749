/*
 * Classifies a host from its text alone, without a DNS lookup: first as the name localhost, then
 * as an IPv4 and an IPv6 address.
 */
#include "ombrel/base/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "ombrel/base/text.h"

namespace ombrel::net {

bool is_loopback_host(std::string_view host) {
    if (text::lower_ascii(host) == "localhost") {
        return true;
    }
    const std::string h(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        // ntohl puts the first octet in the top byte.
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

}  // namespace ombrel::net
