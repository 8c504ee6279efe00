// The test server's request record and its "rate" action, seen from a
// client (the curl program).
#include <cstdlib>

#include "e2e/test_server_harness.h"

namespace test_server_e2e {
namespace {

using RequestRecordE2E = TestServerE2E;

// Returns the first match in record order, so a route served twice shows only its earlier entry.
// With no match the result is a null json: comparisons with its fields fail and get<int64_t>()
// throws. The record must be an object holding "requests", since operator[] on a const json cannot
// add a missing key.
nlohmann::json entry_of(const nlohmann::json& record, const std::string& route) {
  for (const auto& entry : record["requests"]) {
    if (entry["route"] == route) return entry;
  }
  return nlohmann::json();
}

TEST_F(RequestRecordE2E, ListsWhatWasServedUntilEmptied) {
  start_server();
  const std::string content(100000, 'r');
  const std::string id = seed_blob("team/drive", content);
  const std::string bearer = "Authorization: Bearer " + basic_token("alice@example.com", "team/drive");
  // With -L this one curl run leaves two entries, "blob" for the redirect and "storage_get" for
  // its target, and http_code is that of the last response. Both ends of a byte range count, so
  // 100-199 is 100 bytes.
  CurlResult ranged = curl({"-L", "-H", bearer, "-H", "Range: bytes=100-199", url("/team/drive/blob/" + id + ".data")});
  ASSERT_EQ(ranged.http_code, 206);
  CurlResult presign = curl({"-X", "POST", "-H", bearer, url("/team/drive/chunk/5-" + md5_hex("hello") + ".data")});
  ASSERT_EQ(presign.http_code, 200);

  nlohmann::json record = curl({url("/_control/requests")}).json();
  ASSERT_TRUE(record.is_object()) << record;
  // The control requests themselves (seeding, reading the record) are not listed.
  std::vector<std::string> routes;
  for (const auto& entry : record["requests"]) routes.push_back(entry["route"]);
  EXPECT_EQ(routes, (std::vector<std::string>{"auth_basic", "blob", "storage_get", "presign"}));
  nlohmann::json get = entry_of(record, "storage_get");
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["range"], "bytes=100-199");
  EXPECT_EQ(get["status"], 206);
  EXPECT_EQ(get["body_bytes"], 100);
  EXPECT_GE(get["end_ms"].get<int64_t>(), get["start_ms"].get<int64_t>());
  nlohmann::json post = entry_of(record, "presign");
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["status"], 200);
  EXPECT_EQ(post["range"], "");
  // Each curl run ends before the next starts, so no two storage requests overlap.
  EXPECT_EQ(record["peak_in_flight"]["storage_get"], 1);

  CurlResult cleared = curl({"-X", "DELETE", url("/_control/requests")});
  EXPECT_EQ(cleared.http_code, 200);
  record = curl({url("/_control/requests")}).json();
  EXPECT_TRUE(record["requests"].empty()) << record;
  EXPECT_TRUE(record["peak_in_flight"].empty()) << record;
  EXPECT_EQ(curl({"-X", "PUT", url("/_control/requests")}).http_code, 405);
}

TEST_F(RequestRecordE2E, RateHoldsABodyToItsPace) {
  start_server();
  const std::string content(4 << 20, 'p');
  const std::string id = seed_blob("team/drive", content);
  const std::string bearer = "Authorization: Bearer " + basic_token("alice@example.com", "team/drive");
  // The fault names only "storage_get", so the redirect from the blob route is not slowed. 4 << 20
  // is 4194304 bytes, the size of the content, which makes the body last about one second.
  add_faults({{"route", "storage_get"}, {"action", "rate"}, {"bytes_per_sec", 4 << 20}});
  CurlResult paced = curl({"-L", "-H", bearer, url("/team/drive/blob/" + id + ".data")}, "%{time_total}");
  ASSERT_EQ(paced.exit_code, 0);
  EXPECT_EQ(paced.body, content);
  // A lower bound only: 4 MiB at 4 MiB/s cannot take less than a second.
  EXPECT_GE(std::atof(paced.info.c_str()), 0.9);
  nlohmann::json get = entry_of(curl({url("/_control/requests")}).json(), "storage_get");
  EXPECT_EQ(get["body_bytes"], 4 << 20);
  // The same pace seen from the server's record: end_ms has to cover the sending of the body, not
  // just the start of the answer.
  EXPECT_GE(get["end_ms"].get<int64_t>() - get["start_ms"].get<int64_t>(), 900);
}

}  // namespace
}  // namespace test_server_e2e
