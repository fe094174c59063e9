// The IPv4 addresses of this computer's network interfaces, for the phone pairing code.
#pragma once
#include <string>
#include <vector>

namespace quorin::core {
class Services;
}

namespace quorin::platform {

class NetInterfaces {
public:
    virtual ~NetInterfaces() = default;
    // Every IPv4 address assigned to an interface that is up, in dotted-decimal text, in
    // the order the system lists them (duplicates and loopback included; callers filter).
    virtual std::vector<std::string> ipv4_addresses() = 0;
};

// Reads the interface list from the kernel (getifaddrs). An unreadable list is empty.
class SystemNetInterfaces final : public NetInterfaces {
public:
    std::vector<std::string> ipv4_addresses() override;
};

// The interfaces the services hold (tests put a fake there), else the system's.
NetInterfaces& net_interfaces(core::Services& services);

}  // namespace quorin::platform
