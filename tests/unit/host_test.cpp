/*
 * Pins which host strings is_loopback_host accepts: 127.x.x.x with four octets in range,
 * localhost, also in mixed case, and the IPv6 loopback in short, long and IPv4-mapped form.
 */
#include <gtest/gtest.h>

#include "ombrel/base/host.h"

namespace ombrel::net {
namespace {

TEST(Host, OnlyRealLoopbackHostsCount) {
    struct Case {
        const char* host;
        bool loopback;
    };
    // The whole string must match: a leading blank, URL brackets, a trailing dot or the short form
    // 127.1 gives false.
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"localhost", true},
        {"LocalHost", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        // Names that only look like loopback resolve wherever their DNS says.
        {"127.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"localhost.", false},
        {"127.1", false},
        {"127.0.0.256", false},
        {" 127.0.0.1", false},
        {"[::1]", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"128.0.0.1", false},
        {"0.0.0.0", false},
        {"::", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
    }
}

}  // namespace
}  // namespace ombrel::net
