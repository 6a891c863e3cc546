// The environment the credential chain's tests give it: exactly the given variables, every
// other one unset, whatever the machine's environment holds.
#pragma once

#include <map>
#include <string>

#include "storage/s3/credentials.h"

namespace tarnwick::storage::s3::testing {

inline EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

}  // namespace tarnwick::storage::s3::testing
