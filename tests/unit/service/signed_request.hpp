#pragma once

#include <ctime>
#include <string>
#include <utility>

#include "otherlib/otherlib.hpp"
#include "platform/http.hpp"

namespace servicetest {

// A request for path signed under key as a client signs it now, its query
// followed by extraQuery.
inline platform::Request SignedRequest(const std::string& key, const std::string& path, std::string method = "GET",
                                       const std::string& extraQuery = {}, std::string ifNoneMatch = {}) {
  const std::string t = std::to_string(std::time(nullptr));
  return {std::move(method), path, "t=" + t + "&r=q&s=" + otherlib::SignSha256(key, path + t + "q") + extraQuery,
          std::move(ifNoneMatch)};
}

}  // namespace servicetest
