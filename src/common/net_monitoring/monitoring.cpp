#include "common/net_monitoring/monitoring.h"

std::string Monitoring::app_session_id;
std::string Monitoring::user_id;
