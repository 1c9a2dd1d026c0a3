// Management, the setup pages, the page's files and the settings endpoint: what is
// served besides the FilterWheel members.
#pragma once

#include <nlohmann/json.hpp>

#include "api.hpp"

namespace tavo::alpaca::detail {

// A file of the page, with the headers every page file carries.
Response static_file(const Asset &asset);

// The settings endpoint's JSON reply; a failure's reasons are kept for the log.
Response settings_reply(int status, const nlohmann::json &doc);

}  // namespace tavo::alpaca::detail
