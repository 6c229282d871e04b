/*
 * Decides where the broker's socket lives and whether the private per-user directory around it may
 * be used. SocketEnvironment::current supplies the process's variables and effective uid, and
 * socketLocation turns them into a path without creating anything. When the result names a private
 * directory, the server passes it to createPrivateDirectory and clients pass it to
 * checkPrivateDirectory before using the socket.
 */
#include "PellixProtocol/PellixConstants.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace PellixProtocol {

SocketEnvironment SocketEnvironment::current() {
  SocketEnvironment environment;
  environment.variable = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  environment.uid = ::geteuid();
  return environment;
}

namespace {

std::optional<std::string> lookup(const SocketEnvironment& environment, std::string_view name) {
  // Calling an empty std::function would throw, so an environment without a lookup counts as
  // having no variables set.
  if (!environment.variable) return std::nullopt;
  return environment.variable(std::string(name));
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string joined(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

SocketLocation PellixConstants::socketLocation(const SocketEnvironment& environment) {
  if (auto explicitPath = lookup(environment, socketPathEnvVar); explicitPath && !explicitPath->empty()) {
    return {*explicitPath, std::nullopt};
  }
  // A relative runtime directory would make the path depend on the working directory; the
  // XDG rules say to ignore it.
  if (auto runtime = lookup(environment, runtimeDirEnvVar);
      runtime && !runtime->empty() && runtime->front() == '/' && isDirectory(*runtime)) {
    return {joined(*runtime, socketFilename), std::nullopt};
  }
  std::string root = environment.temporaryRoot.empty() ? std::string("/tmp") : environment.temporaryRoot;
  std::string directory = joined(root, std::string(privateDirectoryPrefix) + std::to_string(environment.uid));
  return {joined(directory, socketFilename), directory};
}

std::error_code checkPrivateDirectory(const std::string& directory, uid_t uid) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return {errno, std::generic_category()};
  // lstat does not follow links, so a link ends here as ELOOP; the directory test below would call
  // it ENOTDIR.
  if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (info.st_uid != uid) return std::make_error_code(std::errc::operation_not_permitted);
  // Mode 0750 masked with 0077 leaves 0050, so it is refused; 0700 leaves 0.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::make_error_code(std::errc::permission_denied);
  return {};
}

std::error_code createPrivateDirectory(const std::string& directory, uid_t uid) {
  // EEXIST is let through because the check below judges whatever already stands there.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return checkPrivateDirectory(directory, uid);
}

}  // namespace PellixProtocol
