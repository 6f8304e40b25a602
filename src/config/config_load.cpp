/*
 * Finds and reads the configuration file for Config::load. The requested path comes first, then
 * config/default.yaml relative to the working directory, then the per-user file under
 * XDG_CONFIG_HOME or the home directory. The first candidate that exists is read whole by
 * read_text_file and handed to from_yaml. If reading or parsing that file fails, the error is
 * returned and no later candidate is tried. Read failures become FileRead errors that carry the OS
 * code.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "base/text.hpp"
#include "config/config.hpp"

namespace korvald {

namespace {

ConfigError os_error(int code) { return ConfigError::file_read(std::error_code(code, std::system_category())); }

Result<std::string, ConfigError> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read at once, before any other call can overwrite it.
  if (fd < 0) return os_error(errno);
  // The guard closes the descriptor on every return below, error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_error(errno);
  // A directory can be opened read-only, so it is rejected here with EISDIR instead of reaching
  // the read loop.
  if (S_ISDIR(info.st_mode)) return os_error(EISDIR);

  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // When the valid prefix is shorter than the text, its length is the byte offset named in the
  // message, and the file is rejected before YAML parsing.
  if (const std::size_t valid = valid_utf8_prefix(text); valid != text.size()) {
    return ConfigError::file_read(std::make_error_code(std::errc::illegal_byte_sequence),
                                  fmt::format("stream did not contain valid UTF-8 (byte offset {})", valid));
  }
  return text;
}

// A failed check (for example a parent directory that cannot be searched)
// counts as "no entry", like a missing file.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, so 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means the buffer is too small; it doubles up to 1 MiB, e.g. 16384 reaches 1048576 after
  // six doublings. Any other failure leaves found null and gives no home.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1U << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// $XDG_CONFIG_HOME/korvald/config.yaml when that variable is absolute,
// otherwise <home>/.config/korvald/config.yaml.
std::optional<std::filesystem::path> user_config_file() {
  // An empty or relative value is not absolute, so it falls through to the home directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
    const std::filesystem::path dir(xdg);
    if (dir.is_absolute()) return dir / "korvald" / "config.yaml";
  }
  const auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / ".config" / "korvald" / "config.yaml";
}

}  // namespace

Result<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return text.error();
  return from_yaml(*text);
}

Result<Config, ConfigError> Config::load(const std::filesystem::path& requested, std::vector<std::string>* notices) {
  // Existence alone selects the file, so a requested file that exists but cannot be read fails
  // without trying the fallbacks.
  if (entry_exists(requested)) return load_from_file(requested);

  const std::filesystem::path fallback = "config/default.yaml";
  if (entry_exists(fallback)) {
    if (notices != nullptr) notices->push_back("Using default configuration from: " + quoted(fallback.string()));
    return load_from_file(fallback);
  }

  if (const auto user_file = user_config_file(); user_file && entry_exists(*user_file)) {
    if (notices != nullptr) notices->push_back("Using user configuration from: " + quoted(user_file->string()));
    return load_from_file(*user_file);
  }

  return ConfigError::not_found(fmt::format(
      "Configuration file not found: {}. Create one from config/default.yaml", quoted(requested.string())));
}

}  // namespace korvald
