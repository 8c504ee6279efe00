// RequestRecord: what the test server has served, for tests that must say
// what reached the server ("no request", "at most 2 presigns at once", the
// sizes of a read's downloads) without parsing its log.
//
// Every HTTP request outside the control endpoints is recorded when its
// answer is done: route, method, path, Range header, status, body bytes
// sent and received, and its start and end (wall-clock ms). Beside the
// list, the record keeps the peak number of requests in flight at once per
// route. clear empties both (in-flight counts stay: requests still running
// are recorded when they end).
//
// Thread safety: every method locks; the server's connection threads call
// begin and end, the control endpoint to_json and clear.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_server {

struct RecordedRequest {
  std::string route;
  std::string method;
  std::string path;
  std::string range;  // the Range header as sent; empty when none
  int status = 0;     // of the answer; 0 when none was sent
  int64_t body_bytes = 0;          // response body bytes sent
  int64_t request_body_bytes = 0;  // request body bytes read
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

class RequestRecord {
 public:
  // A request of that route begins: counts it in flight.
  void begin(const std::string& route);
  // It has ended: no longer in flight, and listed.
  void end(RecordedRequest request);
  void clear();

  std::vector<RecordedRequest> requests() const;
  // {"requests": [{"route", "method", "path", "range", "status",
  //   "body_bytes", "request_body_bytes", "start_ms", "end_ms"}, ...],
  //  "peak_in_flight": {route: count, ...}}
  nlohmann::json to_json() const;

 private:
  mutable std::mutex mutex_;  // guards the members below
  std::vector<RecordedRequest> requests_;
  std::map<std::string, int> in_flight_;
  std::map<std::string, int> peak_in_flight_;
};

}  // namespace test_server
