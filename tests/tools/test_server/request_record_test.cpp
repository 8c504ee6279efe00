#include "request_record.h"

#include <gtest/gtest.h>

namespace test_server {
namespace {

RecordedRequest ended(const std::string& route, int status) {
  RecordedRequest request;
  request.route = route;
  request.status = status;
  return request;
}

// Peaks count requests in flight at once per route; emptying the record
// keeps the requests still running, which are listed when they end.
TEST(RequestRecord, PeaksPerRouteSurviveOnlyForRunningRequests) {
  RequestRecord record;
  record.begin("presign");
  record.begin("presign");
  record.begin("storage_get");
  record.end(ended("presign", 200));
  record.begin("presign");
  nlohmann::json json = record.to_json();
  EXPECT_EQ(json["peak_in_flight"]["presign"], 2);
  EXPECT_EQ(json["peak_in_flight"]["storage_get"], 1);
  EXPECT_EQ(json["requests"].size(), 1u);

  record.clear();
  json = record.to_json();
  EXPECT_TRUE(json["requests"].empty());
  EXPECT_EQ(json["peak_in_flight"]["presign"], 2) << "two are still running";
  record.end(ended("presign", 200));
  record.end(ended("presign", 500));
  record.end(ended("storage_get", 206));
  ASSERT_EQ(record.requests().size(), 3u);
  EXPECT_EQ(record.requests()[1].status, 500);
  record.clear();
  EXPECT_TRUE(record.to_json()["peak_in_flight"].empty());
}

}  // namespace
}  // namespace test_server
