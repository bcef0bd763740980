#pragma once

// Reading the lines of the Java driver (tests/bridge/java/OrlithDriver.java.in):
// "response <id> seq=<n> <field>=<value>..." and "event <id> ...".

#include <map>
#include <sstream>
#include <string>

namespace tovo_orlith_test {

// The "name=value" fields of one driver line.
inline std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

}  // namespace tovo_orlith_test
