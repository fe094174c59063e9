// The interface list comes from the kernel; tests elsewhere put a fake in the services.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fakes.hpp"
#include "platform/net_interfaces.hpp"
#include "support/harness.hpp"

namespace quorin::platform {
namespace {

TEST(NetInterfaces, SystemListsDottedIpv4AddressesIncludingLoopback) {
    SystemNetInterfaces system;
    auto addresses = system.ipv4_addresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    // inet_pton returns 1 only for a well-formed dotted address, so an IPv6 address or an
    // interface name in the list fails here.
    for (const auto& a : addresses) {
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
    }
}

TEST(NetInterfaces, ServicesHandOutTheProvidedFakeElseTheSystem) {
    test::CoreHarness h;
    // Has to come before provide(): with nothing provided, the services fall back to the system's
    // own list, which the cast recognises by its type.
    EXPECT_NE(dynamic_cast<SystemNetInterfaces*>(&net_interfaces(*h.services)), nullptr);
    FakeNetInterfaces fake;
    fake.addresses = {"10.1.2.3"};
    // Registered under the interface type, which is what net_interfaces() looks up.
    h.services->provide<NetInterfaces>(fake);
    EXPECT_EQ(net_interfaces(*h.services).ipv4_addresses(), std::vector<std::string>{"10.1.2.3"});
}

}  // namespace
}  // namespace quorin::platform
