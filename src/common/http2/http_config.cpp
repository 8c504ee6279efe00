/*
 * Holds the tuning record, constant-initialized, so other static initializers can read it.
 */
#include "common/http2/http_config.h"

HttpConfig g_http_config;
