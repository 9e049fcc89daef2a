/*
 * Takes the server list from the cloud settings and builds the request function over it.
 */
#include "shared_note/cloud_request.h"

namespace shared_note {

std::vector<std::string> server_list(const common::Json& cfg) { return push_client::cloud_settings(cfg).servers; }

RequestFn _direct_cloud_request(const common::Json& cfg) { return make_request_function(server_list(cfg)); }

}  // namespace shared_note
