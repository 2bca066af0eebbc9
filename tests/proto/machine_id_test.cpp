/*
 * Checks that a machine id is the lower-case hex SHA-256 of a fixed prefix followed by the GUID
 * without its surrounding white space.
 */
#include <gtest/gtest.h>

#include "kiv/crypto/bytes.hpp"
#include "kiv/proto/machine_id.hpp"

namespace kiv::proto {
namespace {

TEST(MachineId, Sha256OfPrefixAndTrimmedGuid) {
  // Digests of "kiv-machine-id:abc" and "kiv-machine-id:g", computed independently.
  const std::string abc = "6fbbe665c96a4bbf8c355f87cd523ec761fd48605d3524264c701fde5ccb2c94";
  const std::string g = "046cf25e0a6016feecc2db299dc4d2df85391f159e9f4236cc5ad6fac6c1038b";
  struct Case {
    const char* source;
    // A reference to one of the strings above, which therefore have to outlive the table.
    const std::string& id;
  } cases[] = {
      {"abc", abc}, {"abc\n", abc}, {"\r\n abc\t", abc}, {"\u3000abc\u00a0", abc}, {"g", g}, {"  g  ", g},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_id_from_guid(c.source), c.id) << c.source;
  // Trimming stops at the ends; a blank inside the GUID still counts.
  EXPECT_NE(machine_id_from_guid("a b"), machine_id_from_guid("ab"));
}

TEST(MachineId, HexHelpers) {
  EXPECT_EQ(sha256_hex(crypto::bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const uint8_t bytes[] = {0xab, 0x01};
  EXPECT_EQ(hex_lower(bytes), "ab01");
  // The prefix is hashed into the id, so changing it would change the id of every machine.
  EXPECT_EQ(machine_id_prefix.size(), 15u);
}

}  // namespace
}  // namespace kiv::proto
