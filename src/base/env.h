// The process environment as text: a variable's value when it is set and
// valid UTF-8; a value that is not UTF-8 counts as unset. Reads getenv, so
// call it only once threads no longer change the environment (after start-up).
// Every read of a setting goes through here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::optional<std::string> utf8_env(std::string_view name);

// The user's home directory: HOME when set and not empty, else the account
// database's entry for our user, as shells do; nothing when neither has one.
std::optional<std::string> home_directory();

// Every `.env` file start-up's search met (config/dotenv.h), the one it
// loaded and those it passed over, in search order: the command jail hides
// them all from every command, since a file passed over may hold the user's
// keys too. Recorded by the loader before other threads start, read
// afterwards.
const std::vector<std::filesystem::path>& dotenv_files();
void record_dotenv_files(std::vector<std::filesystem::path> files);

}  // namespace base
