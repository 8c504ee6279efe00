/*
 * Derives the machine fingerprint from fixed processor values and interface names, and reads the
 * host name. get_machine_fingerprint lists the interfaces into scratch memory and passes them to
 * compute_machine_fingerprint, which sorts and hashes without asking the system anything. The
 * digest depends on the exact byte sequence, so a change to the filter, the sort order or the
 * number of names hashed gives existing machines another fingerprint.
 */
#include "common/os/machine.h"

#include <ifaddrs.h>
#include <limits.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "abstract/base/dynamic_array.h"
#include "abstract/crypto/sha256.h"

namespace {

// How many interface names the fingerprint takes.
constexpr uint64_t kFingerprintInterfaces = 2;
// Interfaces the fingerprint sorts without a heap block.
constexpr uint64_t kInlineInterfaces = 16;
// The kernel lists an interface backed by hardware (or a hypervisor's
// emulated device) with a "device" link under this directory.
constexpr const char* kSysfsNetDirectory = "/sys/class/net/";
constexpr size_t kHostNameBufferSize = HOST_NAME_MAX + 1;

// Shifts rather than copies the value, so the digest is the same on any byte order: 0x01000007 is
// hashed as 07 00 00 01.
void hash_u32_le(SHA256* sha, uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  SHA256::update(sha, bytes, sizeof bytes);
}

bool has_device(const char* name) {
  char path[PATH_MAX];
  int n = snprintf(path, sizeof path, "%s%s/device", kSysfsNetDirectory, name);
  // snprintf returns the length it needed, so a result at or above the buffer size means the path
  // was cut off.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool is_ethernet_link(const ifaddrs* entry) {
  // getifaddrs gives one entry per address, and ifa_addr may be null. Keeping the AF_PACKET
  // entries leaves out the IPv4 and IPv6 entries of the same interface.
  if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) return false;
  const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
  return link->sll_hatype == ARPHRD_ETHER;
}

}  // namespace

Hash compute_machine_fingerprint(uint32_t cpu_type, uint32_t cpu_subtype,
                                 ConstArray<ConstArray<char>> ethernet_names) {
  DynamicArrayFixed<ConstArray<char>, kInlineInterfaces> sorted;
  // Sorts a copy, so the caller's array keeps its order.
  sorted.append(ethernet_names);
  std::sort(sorted.begin(), sorted.end(), StringCompare{});

  SHA256 sha;
  SHA256::init(&sha);
  hash_u32_le(&sha, cpu_type);
  hash_u32_le(&sha, cpu_subtype);
  // Names are in byte order, not numeric order: of eth2, eth10 and eth1, the two hashed are eth1
  // and eth10.
  for (uint64_t i = 0; i < sorted.size && i < kFingerprintInterfaces; ++i) {
    SHA256::update(&sha, sorted[i].data, sorted[i].size);
  }
  Hash digest;
  SHA256::finalize(&sha, &digest);
  return digest;
}

bool list_ethernet_interfaces(Allocator* allocator, ConstArray<ConstArray<char>>* names) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  DynamicArray<ConstArray<char>> found(allocator);
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!is_ethernet_link(entry) || !entry->ifa_name || !has_device(entry->ifa_name)) continue;
    // ifa_name points into the list that freeifaddrs releases below, so the name has to be copied
    // first.
    found.push_back(allocator->copy_string(str(entry->ifa_name)));
  }
  freeifaddrs(list);
  *names = found;
  return true;
}

Hash get_machine_fingerprint() {
  AllocatorFixed<1024> scratch;
  ConstArray<ConstArray<char>> names;
  list_ethernet_interfaces(&scratch, &names);  // without a list no name is hashed
  return compute_machine_fingerprint(MACHINE_CPU_TYPE, MACHINE_CPU_SUBTYPE, names);
}

ConstArray<char> get_machine_name(Allocator* allocator) {
  char name[kHostNameBufferSize] = {};
  // One byte less than the buffer is offered, so the last zero stays even if gethostname cuts a
  // long name without terminating it.
  if (gethostname(name, sizeof name - 1) != 0) return allocator->copy_string({});
  return allocator->copy_string(str(name));
}
