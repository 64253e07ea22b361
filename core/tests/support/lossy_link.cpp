/*
 * Builds a lossy link out of two namespaces, a veth pair and one nftables input chain at each end.
 * Each chain starts with a rule that only counts UDP datagrams, and a drop rule follows it while
 * the loss is above zero. Changing the rate replaces the drop rule, and its count is first saved
 * in dropped_earlier_. The counts are read back from the text that nft prints, so the order of the
 * rules carries their meaning.
 */
#include "support/lossy_link.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quil::test {

namespace {

// The same name serves both ends, since each namespace has its own nftables ruleset.
constexpr const char* kTable = "quilloss";

void must(const std::vector<std::string>& argv) {
  if (run_program(argv) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
}

// The packet counts of the rules of one namespace's chain, in rule order.
std::vector<std::uint64_t> rule_counts(const std::string& ns) {
  auto text = program_output({"ip", "netns", "exec", ns, "nft", "list", "chain", "inet", kTable, "input"});
  if (!text) throw std::runtime_error("nft list chain failed in " + ns);
  std::vector<std::uint64_t> counts;
  std::istringstream in(*text);
  std::string word;
  while (in >> word) {
    // In "counter packets 12 bytes 3400" the number after "packets" is taken, here 12. Rules
    // without a counter would be missing from the result and shift the indexes, so each rule made
    // here has one.
    if (word != "packets") continue;
    std::uint64_t n = 0;
    if (in >> n) counts.push_back(n);
  }
  return counts;
}

}  // namespace

std::string LossyLink::unavailable() {
  std::string why = NetnsLab::unavailable();
  if (!why.empty()) return why;
  if (run_program({"nft", "--version"}) != 0) return "nft not found (package nftables)";
  return {};
}

LossyLink::LossyLink() {
  ns_a_ = lab_.add_namespace();
  ns_b_ = lab_.add_namespace();
  // Both addresses lie in one /30, so each end reaches the other directly and needs no added
  // route.
  std::tie(dev_a_, dev_b_) = lab_.add_veth(ns_a_, {std::string(kAddressA) + "/30"}, ns_b_,
                                           {std::string(kAddressB) + "/30"});
  for (const auto& [ns, dev] : {std::pair{ns_a_, dev_a_}, std::pair{ns_b_, dev_b_}}) {
    // A GSO batch longer than this is segmented before the device takes it.
    must({"ip", "-n", ns, "link", "set", dev, "gso_max_segs", "1"});
    must({"ip", "netns", "exec", ns, "nft", "add", "table", "inet", kTable});
    must({"ip", "netns", "exec", ns, "nft", "add", "chain", "inet", kTable, "input",
          "{ type filter hook input priority 0 ; policy accept ; }"});
  }
  // The chains are still empty, so this adds the counting rules and no drop rule.
  set_loss(0);
}

void LossyLink::set_loss(double percent) {
  // Hundredths of a percent: 2.5 becomes 250, and 0.004 rounds to 0, which turns dropping off.
  const long basis_points = std::lround(percent * 100);
  for (const auto& [ns, dev] : {std::pair{ns_a_, dev_a_}, std::pair{ns_b_, dev_b_}}) {
    // Counts survive a change of rate: the first rule only counts and stays.
    if (rule_counts(ns).empty()) {
      must({"ip", "netns", "exec", ns, "nft", "add", "rule", "inet", kTable, "input", "iifname", dev,
            "meta", "l4proto", "udp", "counter"});
    } else {
      // Dropped datagrams stay counted once their rule is gone.
      const auto before = rule_counts(ns);
      // Index 0 is the counting rule and is skipped. With {1000, 25}, 25 is added. This must come
      // before the deletion, since a rule's counter goes with it.
      for (std::size_t i = 1; i < before.size(); ++i) dropped_earlier_ += before[i];
      auto text = program_output({"ip", "netns", "exec", ns, "nft", "-a", "list", "chain", "inet", kTable, "input"});
      if (!text) throw std::runtime_error("nft list chain failed in " + ns);
      // Every rule after the counting one is a drop rule of an earlier rate.
      std::istringstream in(*text);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(" drop") == std::string::npos) continue;
        const auto h = line.find("# handle ");
        if (h == std::string::npos) continue;
        // nft deletes a rule by its handle. For a line ending in "# handle 7" the text after those
        // 9 characters is "7".
        must({"ip", "netns", "exec", ns, "nft", "delete", "rule", "inet", kTable, "input", "handle",
              line.substr(h + 9)});
      }
    }
    if (basis_points > 0) {
      // numgen yields 0 to 9999, so 250 matches 2.5 percent and 10000 matches everything. The
      // counter stands after that test and before the drop, so it counts just the dropped
      // datagrams. Appending the rule keeps it behind the counting one, which therefore sees them
      // too.
      must({"ip", "netns", "exec", ns, "nft", "add", "rule", "inet", kTable, "input", "iifname", dev, "meta",
            "l4proto", "udp", "numgen", "random", "mod", "10000", "<", std::to_string(basis_points), "counter",
            "drop"});
    }
  }
}

LossyLink::Counts LossyLink::counts() const {
  Counts c;
  c.dropped = dropped_earlier_;
  for (const auto& ns : {ns_a_, ns_b_}) {
    auto counts = rule_counts(ns);
    if (counts.empty()) continue;
    c.arrived += counts[0];
    for (std::size_t i = 1; i < counts.size(); ++i) c.dropped += counts[i];
  }
  return c;
}

}  // namespace quil::test
