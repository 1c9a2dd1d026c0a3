// What a browser's page may do: a page of another site, or one that reached the server
// by a name that is not the server's own (DNS rebinding), changes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api.hpp"

namespace tavo::alpaca::detail {

// Why a state-changing request must be refused as coming from another site's page, or
// nothing.
std::optional<std::string> foreign_page(const Request &request,
                                        const std::vector<std::string> &names);

}  // namespace tavo::alpaca::detail
