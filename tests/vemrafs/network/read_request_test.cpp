// The read request's texts and id counter, and the final status a
// download's completion gives its record.
#include "vemrafs/network/read_request.h"

#include <gtest/gtest.h>

#include <string>

#include "common/http2/http2.h"
#include "vemrafs/network/downloader.h"
#include "vemrafs/network/resource_request.h"

namespace {

TEST(ReadRequest, TextForms) {
  EXPECT_STREQ(RequesterToString(Requester::MOUNT), "MOUNT");
  EXPECT_STREQ(RequesterToString(Requester::UPLOADER), "UPLOADER");
  // The cast makes a value that has no name of its own, and the text must then be the fixed
  // fallback. EXPECT_STREQ compares characters, so a null result would fail here too.
  EXPECT_STREQ(RequesterToString(static_cast<Requester>(5)), "UNKNOWN_REQUESTER");
  // The fingerprint command's requester.
  EXPECT_STREQ(RequesterToString(static_cast<Requester>(68)), "UNKNOWN_REQUESTER");

  EXPECT_STREQ(RequestStatusToString(RequestStatus::INITIAL), "INITIAL");
  EXPECT_STREQ(RequestStatusToString(RequestStatus::ERR_HTTP_NOT_FOUND), "ERR_HTTP_NOT_FOUND");
  EXPECT_STREQ(RequestStatusToString(RequestStatus::ERR_DRIVE_CONN_OFFLINE), "ERR_DRIVE_CONN_OFFLINE");
  EXPECT_STREQ(RequestStatusToString(static_cast<RequestStatus>(17)), "UNKNOWN_STATUS");
  EXPECT_STREQ(RequestStatusToString(static_cast<RequestStatus>(255)), "UNKNOWN_STATUS");
}

TEST(ReadRequest, IdsAreNeverZeroAcrossTheWrap) {
  // Each call returns one more than the counter held. From UINT32_MAX - 1 the first id is
  // UINT32_MAX; the next step wraps to 0, which is skipped, so 1 follows.
  Downloader::read_request_id_counter = UINT32_MAX - 1;
  EXPECT_EQ(Downloader::get_next_read_request_id(), UINT32_MAX);
  EXPECT_EQ(Downloader::get_next_read_request_id(), 1u);
  EXPECT_EQ(Downloader::get_next_read_request_id(), 2u);
  // The counter is static and outlives the test, so it is put back to 0 to keep later tests in
  // this process from continuing at these ids.
  Downloader::read_request_id_counter = 0;
}

TEST(ResourceRequest, FinalStatusOfACompletion) {
  constexpr uint64_t kEnd = 8 << 20;
  constexpr uint64_t kShort = 5 << 20;
  struct Case {
    const char* what;
    // Status held before the completion. A recorded error is kept whatever the other inputs say,
    // while ACTIVE and SUCCESS are decided afresh.
    RequestStatus recorded;
    uint64_t stored;
    uint8_t http_state;
    // Signed, because the transport failure row passes -1 in place of a status.
    int http_status;
    RequestStatus expected;
  };
  // With no recorded error, the stored bytes outrank the HTTP state: 8 MiB stored of 8 MiB is
  // SUCCESS even when aborted, but 5 MiB of 8 with DONE is a network failure. A 404 counts as not
  // found only together with a failure state; with DONE or RECEIVING it becomes a network failure.
  const Case cases[] = {
      {"every byte stored", RequestStatus::ACTIVE, kEnd, Http2Request::DONE, 206, RequestStatus::SUCCESS},
      {"every byte stored, then aborted", RequestStatus::ACTIVE, kEnd, Http2Request::ABORTED, 206,
       RequestStatus::SUCCESS},
      {"completed short", RequestStatus::ACTIVE, kShort, Http2Request::DONE, 206,
       RequestStatus::ERR_HTTP_NETWORK_FAILED},
      {"timed out", RequestStatus::ACTIVE, kShort, Http2Request::ERR_TIMEOUT, 206, RequestStatus::ERR_TIMED_OUT},
      {"aborted", RequestStatus::ACTIVE, kShort, Http2Request::ABORTED, 206, RequestStatus::ERR_HTTP_ABORTED},
      {"404 as a failure", RequestStatus::ACTIVE, 0, Http2Request::ERR_STATUS, 404, RequestStatus::ERR_HTTP_NOT_FOUND},
      {"404 on the lowest failure state", RequestStatus::ACTIVE, 0, Http2Request::ERR_SEND_STREAM, 404,
       RequestStatus::ERR_HTTP_NOT_FOUND},
      {"404 but completed", RequestStatus::ACTIVE, 0, Http2Request::DONE, 404,
       RequestStatus::ERR_HTTP_NETWORK_FAILED},
      {"404 on a progress state", RequestStatus::ACTIVE, 0, Http2Request::RECEIVING, 404,
       RequestStatus::ERR_HTTP_NETWORK_FAILED},
      {"other failure", RequestStatus::ACTIVE, 0, Http2Request::ERR_TRANSPORT, -1,
       RequestStatus::ERR_HTTP_NETWORK_FAILED},
      {"a recorded time-out stays", RequestStatus::ERR_TIMED_OUT, kShort, Http2Request::ABORTED, 206,
       RequestStatus::ERR_TIMED_OUT},
      {"a recorded 404 stays even when stored", RequestStatus::ERR_HTTP_NOT_FOUND, kEnd, Http2Request::DONE, 200,
       RequestStatus::ERR_HTTP_NOT_FOUND},
      {"a SUCCESS cut short by the tick", RequestStatus::SUCCESS, kShort, Http2Request::ABORTED, 206,
       RequestStatus::ERR_HTTP_ABORTED},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which row
    // failed.
    EXPECT_EQ(resource_request_final_status(c.recorded, c.stored, kEnd, c.http_state, c.http_status), c.expected)
        << c.what;
  }
}

}  // namespace
