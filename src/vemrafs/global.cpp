#include "vemrafs/global.h"

namespace global {

DriveDB* db = nullptr;
std::unique_ptr<TokenOnHeap> access_token;
uint32_t run_flags = RUN_FLAGS_DEFAULT;
std::string machine_description;
std::string user_agent;
std::map<uint32_t, DriveConnection*> drive_connections;
TransferMap transfers;

}  // namespace global
