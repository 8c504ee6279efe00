// An AuthHttp for tests: queued requests wait until the test delivers them;
// delivering performs each over libcurl (to the loopback test server) and
// runs its callback, the way the HTTP layer completes on the main loop.
// Every request is recorded for inspection.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vemrafs/auth/auth_http.h"

namespace auth_test {

class LoopbackHttp : public AuthHttp {
 public:
  struct Pending {
    uint64_t id;
    AuthHttpRequest request;
    AuthHttpCallback callback;
    void* user_data;
    bool aborted = false;
  };

  bool refuse_queue = false;         // queue fails
  bool fail_transport = false;       // delivered requests end in a network failure
  std::vector<AuthHttpRequest> sent;  // every queued request, in order
  std::deque<Pending> pending;

  bool queue(const AuthHttpRequest& request, AuthHttpCallback callback, void* user_data, uint64_t* id) override {
    if (refuse_queue) return false;
    sent.push_back(request);
    *id = ++last_id_;
    pending.push_back({*id, request, callback, user_data});
    return true;
  }
  void abort(uint64_t id) override {
    for (Pending& p : pending) {
      if (p.id == id) p.aborted = true;
    }
  }

  // Delivers requests until none is left (callbacks may queue more).
  void deliver_all() {
    while (!pending.empty()) {
      Pending p = pending.front();
      pending.pop_front();
      AuthHttpResponse response;
      std::string body;
      if (p.aborted) {
        response.state = AUTH_HTTP_STATE_ABORTED;
      } else if (fail_transport) {
        response.state = AUTH_HTTP_STATE_FAILED_MIN + 1;
      } else {
        long status = 0;
        if (perform(p.request, &status, &body)) {
          response.state = AUTH_HTTP_STATE_SUCCESS;
          response.status = static_cast<int>(status);
          response.body = {body.size(), body.data()};
        } else {
          response.state = AUTH_HTTP_STATE_FAILED_MIN + 1;
        }
      }
      p.callback(response, p.user_data);
    }
  }

  // URLs of the requests sent so far.
  std::vector<std::string> urls() const {
    std::vector<std::string> result;
    for (const auto& r : sent) result.push_back(r.url);
    return result;
  }

 private:
  static size_t write_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  static bool perform(const AuthHttpRequest& request, long* status, std::string* body) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code == CURLE_OK;
  }

  uint64_t last_id_ = 0;
};

}  // namespace auth_test
