/*
 * Checks which addresses a device lists for its local network: first the pure choice made from a
 * given list, then the answer for a bound local address, then the real interface enumeration
 * inside network namespaces. Most results are compared as whole ordered lists, so order counts as
 * much as content. The namespace tests skip themselves where the lab is unavailable.
 */
#include "discovery/lan.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/netns.hpp"

namespace quil::discovery {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

std::string join(const std::vector<SocketAddress>& v) {
  std::ostringstream out;
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
  return out.str();
}

ip::address_v4 v4(const char* s) { return ip::make_address_v4(s); }

TEST(SelectLanIpv4, FiltersSortsNumericallyAndDeduplicates) {
  const std::vector<ip::address_v4> found = {
      v4("192.0.2.10"), v4("127.0.0.1"), v4("192.0.2.9"),   v4("169.254.3.4"), v4("0.0.0.0"),
      v4("203.0.113.5"), v4("192.0.2.9"), v4("127.8.8.8"), v4("198.51.100.1"), v4("169.253.0.1"),
      v4("169.255.0.1"), v4("128.0.0.1"),
  };
  EXPECT_EQ(join(detail::select_lan_ipv4(found, 47800)),
            "128.0.0.1:47800,169.253.0.1:47800,169.255.0.1:47800,192.0.2.9:47800,192.0.2.10:47800,"
            "198.51.100.1:47800,203.0.113.5:47800");
  EXPECT_TRUE(detail::select_lan_ipv4({v4("127.0.0.1"), v4("169.254.1.1")}, 1).empty());
  EXPECT_TRUE(detail::select_lan_ipv4({}, 1).empty());
}

TEST(LanAddresses, UnknownLocalAddressGivesNothing) { EXPECT_TRUE(lan_addresses(std::nullopt).empty()); }

TEST(LanAddresses, SpecificAddressIsTheOnlyOne) {
  const SocketAddress local(ip::make_address("192.0.2.44"), 5000);
  EXPECT_EQ(lan_addresses(local), std::vector<SocketAddress>{local});
  // A bound address is returned as it is, even loopback, which the interface list leaves out.
  const SocketAddress loop(ip::make_address("127.0.0.1"), 5001);
  EXPECT_EQ(lan_addresses(loop), std::vector<SocketAddress>{loop});
  const SocketAddress v6(ip::make_address("2001:db8::1"), 5002);
  EXPECT_EQ(lan_addresses(v6), std::vector<SocketAddress>{v6});
}

TEST(LanAddresses, UnspecifiedAddressListsTheInterfacesWithThePort) {
  const auto expected = interface_addresses(47801);
  EXPECT_EQ(lan_addresses(SocketAddress(ip::address_v4::any(), 47801)), expected);
  EXPECT_EQ(lan_addresses(SocketAddress(ip::address_v6::any(), 47801)), expected);
  // On a host without a usable interface the list is empty and this loop checks nothing; the
  // namespace tests below do not depend on the host.
  for (const auto& a : expected) {
    EXPECT_TRUE(a.address().is_v4());
    EXPECT_EQ(a.port(), 47801);
    EXPECT_FALSE(a.address().is_loopback());
  }
}

// The real enumeration, inside namespaces whose interfaces the test chose.
class InterfaceAddressesNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::NetnsLab::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

std::string interfaces_in(test::NetnsLab& lab, const std::string& ns) {
  test::Child child = lab.spawn_in(ns, [](test::ChildIo& io) {
    // The prefix tells an empty list ("got ") from a child that sent nothing ("no answer").
    io.send_line("got " + join(interface_addresses(47800)));
    return 0;
  });
  auto line = child.io().read_line(5s);
  EXPECT_EQ(child.wait(5s), 0);
  return line.value_or("no answer");
}

TEST_F(InterfaceAddressesNetns, OnlyLoopbackAndLinkLocalGiveAnEmptyList) {
  test::NetnsLab lab;
  const std::string ns = lab.add_namespace();
  lab.add_veth(ns, {"169.254.7.1/16"}, ns, {"169.254.7.2/16"});
  EXPECT_EQ(interfaces_in(lab, ns), "got ");
}

TEST_F(InterfaceAddressesNetns, ListsEveryLanAddressSortedOnce) {
  test::NetnsLab lab;
  const std::string ns = lab.add_namespace();
  // Both ends of the pair are in one namespace, so the addresses of two interfaces have to be
  // merged into one sorted list.
  lab.add_veth(ns, {"192.0.2.10/24", "169.254.9.9/16", "203.0.113.5/24"}, ns, {"192.0.2.9/24", "198.51.100.1/24"});
  EXPECT_EQ(interfaces_in(lab, ns),
            "got 192.0.2.9:47800,192.0.2.10:47800,198.51.100.1:47800,203.0.113.5:47800");
}

}  // namespace
}  // namespace quil::discovery
