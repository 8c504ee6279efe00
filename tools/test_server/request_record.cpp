/*
 * Keeps a mutex-guarded log of finished requests together with running and peak concurrency counts
 * per route. A request passes through begin and then end; both must carry the same route, since
 * the counts are keyed by it. Readers get copies built under the lock.
 */
#include "request_record.h"

#include <algorithm>

namespace test_server {

void RequestRecord::begin(const std::string& route) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Two begins, one end and another begin on a route give counts 1, 2, 1, 2, so its peak is 2.
  int now = ++in_flight_[route];
  int& peak = peak_in_flight_[route];
  peak = std::max(peak, now);
}

void RequestRecord::end(RecordedRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& count = in_flight_[request.route];
  // An end without a begin leaves the count at zero, yet the request is still listed.
  if (count > 0) --count;
  requests_.push_back(std::move(request));
}

void RequestRecord::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  // The peaks start again from what is in flight now.
  peak_in_flight_.clear();
  for (const auto& [route, count] : in_flight_) {
    if (count > 0) peak_in_flight_[route] = count;
  }
}

std::vector<RecordedRequest> RequestRecord::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

nlohmann::json RequestRecord::to_json() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Made an array explicitly so that an empty record yields [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const RecordedRequest& r : requests_) {
    list.push_back({{"route", r.route},
                    {"method", r.method},
                    {"path", r.path},
                    {"range", r.range},
                    {"status", r.status},
                    {"body_bytes", r.body_bytes},
                    {"request_body_bytes", r.request_body_bytes},
                    {"start_ms", r.start_ms},
                    {"end_ms", r.end_ms}});
  }
  nlohmann::json peaks = nlohmann::json::object();
  for (const auto& [route, peak] : peak_in_flight_) peaks[route] = peak;
  return {{"requests", list}, {"peak_in_flight", peaks}};
}

}  // namespace test_server
