// The ingest request of the log service, shared by the crash report and
// log shipping: a POST of a JSON array of events to the base URL followed
// by "/v1/datasets/<dataset>/ingest", with a JSON content type and the
// ingest token as a bearer token.
//
// Thread safety: free functions without state; any thread, the crashing
// one included.
#pragma once

#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

// The ingest URL of dataset under endpoint; one trailing "/" of endpoint
// is dropped, so "https://host" and "https://host/" give the same URL.
std::string axiom_ingest_url(const std::string& endpoint, const std::string& dataset);

// The two headers of the ingest request. The caller frees the list with
// curl_slist_free_all.
curl_slist* axiom_ingest_headers(const std::string& token);

// Writes value compactly (no indentation, members in ascending byte order
// of their names), non-ASCII text as UTF-8. False for text that is not
// valid UTF-8; *out is then unspecified.
bool serialize_ingest_json(const nlohmann::json& value, std::string* out);
