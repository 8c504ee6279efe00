/*
 * Builds the parts of an ingest request, the URL, the headers and the JSON body, and leaves the
 * sending to the caller.
 */
#include "common/net_monitoring/axiom_ingest.h"

std::string axiom_ingest_url(const std::string& endpoint, const std::string& dataset) {
  std::string url = endpoint;
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/v1/datasets/" + dataset + "/ingest";
}

curl_slist* axiom_ingest_headers(const std::string& token) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // libcurl copies each string it appends, so the temporary holding the token may die at the end
  // of this statement.
  return curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
}

bool serialize_ingest_json(const nlohmann::json& value, std::string* out) {
  // The library reports invalid UTF-8 by throwing; nothing else here does.
  try {
    *out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}
