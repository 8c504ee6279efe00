/*
 * Pins down the fingerprint that identifies a machine and the name it goes by. The first test
 * feeds made-up interface names to the hash and compares the result with fixed digests. The second
 * lists the real interfaces, checks them against a separate reading of sysfs, and then requires
 * the machine's own fingerprint to equal one computed from that list. The last compares the
 * machine name with the kernel's record of the host name.
 */
#include "common/os/machine.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The digits are copied into a string of their own because the allocator handed to the conversion
// ends with this function.
std::string machine_hex(const Hash& hash) {
  AllocatorFixed<128> allocator;
  return std::string(to_string_view(Hash::to_string(&allocator, hash)));
}

// The parts are views of the names, so the vector and the names must both outlive the call that
// hashes them.
Hash fingerprint_of(std::vector<const char*> names) {
  std::vector<ConstArray<char>> parts;
  for (const char* name : names) parts.push_back(str(name));
  return compute_machine_fingerprint(MACHINE_CPU_TYPE, MACHINE_CPU_SUBTYPE, {parts.size(), parts.data()});
}

TEST(MachineFingerprint, HashesProcessorThenTheTwoLowestInterfaceNames) {
  // Expected digests from python3 hashlib over the bytes
  // 07 00 00 01 03 00 00 00 followed by the names.
  struct Case {
    std::vector<const char*> names;
    const char* digest;
  } cases[] = {
      // en0 < en1 < en10 in byte order: en10 is left out.
      {{"en1", "en0", "en10"}, "b76615931f7000c5b9f11db6b63b9cf7ba8f0e5e9c044c8e74e5102b50b42aab"},
      {{"en10", "en1", "en0"}, "b76615931f7000c5b9f11db6b63b9cf7ba8f0e5e9c044c8e74e5102b50b42aab"},
      {{"en0"}, "99f7a2a943b1a965644688015f567b49f847951102dfbf1842734ffcbe74dd5c"},
      {{}, "365adf239f4746a1a0077c87f0cd94c1b4eb1e466d9377f8274093c06181f601"},  // 8 bytes only
      {{"eth1", "eth0"}, "20ad6581beeaf0f1758e89b2d28e147f1d6047ce7a6b5ed7a2e4d253607e4a35"},
  };
  for (const Case& c : cases) EXPECT_EQ(machine_hex(fingerprint_of(c.names)), c.digest);
}

// The physical Ethernet interfaces as sysfs shows them, read independently
// of the interface address list.
std::set<std::string> physical_ethernet_from_sysfs() {
  std::set<std::string> names;
  DIR* dir = opendir("/sys/class/net");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string base = "/sys/class/net/" + name;
    // Stays 0 when the type file cannot be read, which leaves the entry out below.
    int type = 0;
    std::ifstream(base + "/type") >> type;
    struct stat st;
    // Type 1 is Ethernet in the kernel's numbering, but bridges and other virtual interfaces
    // report it too. Only an interface backed by hardware has a device entry, so both conditions
    // are needed.
    if (type == 1 && ::stat((base + "/device").c_str(), &st) == 0) names.insert(name);
  }
  closedir(dir);
  return names;
}

TEST(MachineFingerprint, CountsOnlyPhysicalEthernetInterfaces) {
  AllocatorFixed<512> allocator;
  ConstArray<ConstArray<char>> listed;
  ASSERT_TRUE(list_ethernet_interfaces(&allocator, &listed));
  std::set<std::string> names;
  std::vector<ConstArray<char>> parts;
  for (ConstArray<char> name : listed) {
    EXPECT_EQ(name.data[name.size], 0);
    names.emplace(to_string_view(name));
    parts.push_back(name);
  }
  // Sets are compared because neither source promises an order.
  EXPECT_EQ(names, physical_ethernet_from_sysfs());

  Hash expected = compute_machine_fingerprint(MACHINE_CPU_TYPE, MACHINE_CPU_SUBTYPE, {parts.size(), parts.data()});
  EXPECT_TRUE(Hash::equal(get_machine_fingerprint(), expected));
}

TEST(MachineName, IsTheHostName) {
  std::string expected;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), expected);
  AllocatorFixed<64> allocator;
  ConstArray<char> name = get_machine_name(&allocator);
  EXPECT_EQ(to_string_view(name), expected);
  EXPECT_EQ(name.data[name.size], 0);
}

}  // namespace
