/*
 * Walks the linked list that getifaddrs allocates and turns IPv4 addresses into text; the lookup
 * prefers a registered NetInterfaces over one shared static instance.
 */
#include "platform/net_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "core/dispatcher.hpp"

namespace quorin::platform {

std::vector<std::string> SystemNetInterfaces::ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An entry may carry no address, so the null test comes before sa_family is read; the
        // family test makes the sockaddr_in cast below valid.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

NetInterfaces& net_interfaces(core::Services& services) {
    if (auto* n = services.find<NetInterfaces>()) return *n;
    static SystemNetInterfaces system;
    return system;
}

}  // namespace quorin::platform
