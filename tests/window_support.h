// Small helpers shared by the window's tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

namespace qm::test {

// Sets (or, given no value, unsets) an environment variable for the life of
// the object, and restores it afterwards.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name(name) {
        if (const char* old = std::getenv(name)) saved = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvVar() {
        if (saved) setenv(name, saved->c_str(), 1);
        else unsetenv(name);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};

}  // namespace qm::test
