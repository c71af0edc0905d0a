// The process environment as text: a variable's value when it is set and
// valid UTF-8; a value that is not UTF-8 counts as unset. Reads getenv, so
// call it only once threads no longer change the environment (after start-up).
// Every read of a setting goes through here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::optional<std::string> utf8_env(std::string_view name);

// The user's home directory: HOME when set and not empty, else the account
// database's entry for our user, as shells do; nothing when neither has one.
std::optional<std::string> home_directory();

// The `.env` file whose variables start-up read (config/dotenv.h), which the
// command jail hides from every command; none when none was read. Recorded
// by the loader before other threads start, read afterwards.
const std::optional<std::filesystem::path>& loaded_dotenv();
void record_loaded_dotenv(std::optional<std::filesystem::path> file);

}  // namespace base
